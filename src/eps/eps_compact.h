// The compact form's raster content, inside the EPS writer: the image
// dictionary and its data through the decode filters' encoders; and the
// first look over a colour image that chooses its colour space.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavrel/eps/eps_writer.h>

#pragma push_macro("Status")
#undef Status
namespace tavrel {

// Up to COLOURS_MOST distinct colours (0xRRGGBB), each with its index, in a
// table of fixed size: filled by the first look over an image, and then
// asked for each pixel's index.
class ColourSet {
  public:
    static constexpr int COLOURS_MOST = 256;
    ColourSet();
    // The colour's index, the colour added when it is new: -1 when it is new
    // and the set is full.
    int index_adding(std::uint32_t colour);
    // The index of a colour in the set (-1 when it is not).
    int index_of(std::uint32_t colour) const;
    int count() const { return count_; }
    std::uint32_t colour(int index) const { return colours_[index]; }
    // The colours renumbered in ascending order of their value.
    void sort();

  private:
    // A power of two, four times the colours: probes stay short.
    static constexpr int SLOTS = 4 * COLOURS_MOST;
    static int slot_of(std::uint32_t colour);
    int count_ = 0;
    std::uint32_t colours_[COLOURS_MOST] = {};
    std::int16_t slots_[SLOTS];  // an index into colours_, or -1: empty
};

// The colour space of a colour image's compact form.
enum class CompactColours {
    RGB,      // DeviceRGB: three bytes a pixel, as the rows come
    GREY,     // DeviceGray: every pixel has red = green = blue; one byte a pixel
    INDEXED,  // an Indexed space over DeviceRGB: at most 256 colours; one index byte a pixel
};

// A first look over the red, green, blue pixels of an image: whether they
// are all grey, and which colours they have while they are at most
// COLOURS_MOST. Fixed size; no allocation.
struct ColourSurvey {
    bool grey = true;     // every pixel so far has red = green = blue
    bool indexed = true;  // at most COLOURS_MOST colours so far, all in `colours`
    ColourSet colours;
    std::uint32_t last = 0x1000000;  // the pixel before, whose colour is known (none yet)
};
// Looks at `pixels` pixels of red, green, blue bytes: false once nothing is
// left to learn (neither grey nor few colours), so that the look may stop.
bool colour_survey_add(ColourSurvey& survey, const std::uint8_t* rgb, std::int64_t pixels);
// The colour space the survey chooses: GREY when every pixel is, else
// INDEXED for at most COLOURS_MOST colours, else RGB.
CompactColours colour_survey_choice(const ColourSurvey& survey);

// eps_begin_image for a colour image whose compact form takes the colour
// space that a survey of all its pixels chose (eps_raster.cpp); the rows
// still come as red, green, blue. The survey is copied: it need not outlive
// the call. On a writer of the default form the survey is not used.
Status eps_begin_surveyed_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                                const ColourSurvey& survey);

// After "gsave" and the scale: the colour space and the encoders, held in
// writer.image_data (the dictionary follows once the coding is chosen).
// components: 1 (grey) or 3 (colour); a colour image takes the survey's
// colour space when there is one (null: DeviceRGB).
Status eps_begin_compact_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                               int components, const ColourSurvey* survey);
// count bytes of rows into the encoders.
Status eps_write_compact_bytes(EpsWriter& writer, const std::uint8_t* bytes, std::int64_t count);
// The data's end, the filters read to their ends, "end" and "grestore";
// the encoders released.
Status eps_end_compact_image(EpsWriter& writer);
// Releases the encoders (after a failure; nothing written).
void eps_release_image_data(EpsWriter& writer);

}  // namespace tavrel
#pragma pop_macro("Status")
