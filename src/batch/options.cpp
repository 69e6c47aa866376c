// tavrel-batch's command line: a table of options, read as GNU tools read
// theirs (clustered short options, long ones with '=' or the next argument,
// "--" ending them), and the help made from the same table.
#include <cstdlib>
#include <cstring>

#include <tavrel/batch/batch.h>

#ifndef TAVREL_VERSION
// The value must be a quoted string: batch_version_text joins it to its neighbours as adjacent
// literals, so a bare 1.2 would not compile.
#define TAVREL_VERSION "unknown"
#endif

namespace tavrel {

namespace {

// The whole of text must be one decimal number within low and high. "4x" fails because end stops
// at the x, and an empty text because end never moves. A number too large for long comes back from
// strtol as the largest long, which the range test refuses as long as high is below it. On failure
// *value is left as it was.
bool parse_count(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool set_jobs(BatchOptions* options, const char* spelled, const char* text, std::string* error) {
    long jobs = 0;
    if (!parse_count(text, 1, 1024, &jobs)) {
        *error =
            std::string(spelled) + " needs a number of threads from 1 to 1024, not '" + text + "'";
        return false;
    }
    // The range check above keeps the number within 1 to 1024, so the cast loses nothing and 0
    // keeps its meaning of "not given".
    options->jobs = static_cast<int>(jobs);
    return true;
}

bool set_output(BatchOptions* options, const char* spelled, const char* text, std::string* error) {
    // An empty output_folder means "beside each input", so an empty DIR is refused here rather
    // than read as if -o had not been given.
    if (*text == '\0') {
        *error = std::string(spelled) + " needs a folder";
        return false;
    }
    options->output_folder = text;
    return true;
}

bool set_files_from(BatchOptions* options, const char* spelled, const char* text,
                    std::string* error) {
    // batch_parse takes an empty files_from to mean that no list was named, so an empty name must
    // not reach it.
    if (*text == '\0') {
        *error = std::string(spelled) + " needs a file (- for standard input)";
        return false;
    }
    options->files_from = text;
    return true;
}

bool set_aspect(BatchOptions* options, const char* spelled, const char* text, std::string* error) {
    // The split is at the first slash. "4/3" gives n = 4 and d = 3; "4/3/2" leaves "3/2" for the
    // second number, which parse_count refuses for its trailing text. The null test has to come
    // first, since the later operands compute with slash.
    const char* slash = std::strchr(text, '/');
    long n = 0, d = 0;
    if (slash == nullptr ||
        !parse_count(std::string(text, static_cast<std::size_t>(slash - text)).c_str(), 1, 32767,
                     &n) ||
        !parse_count(slash + 1, 1, 32767, &d)) {
        *error = std::string(spelled) +
                 " needs N/D, two whole numbers from 1 to 32767 (1/1: square pixels)";
        return false;
    }
    // The upper limit of 32767 is the largest std::int16_t, so both casts keep their values.
    options->convert.aspect_numerator = static_cast<std::int16_t>(n);
    options->convert.aspect_denominator = static_cast<std::int16_t>(d);
    return true;
}

// The options without a value: each sets one member.
template <bool BatchOptions::*member>
bool set_flag(BatchOptions* options, const char*, const char*, std::string*) {
    options->*member = true;
    return true;
}

// The flag lies inside the nested convert member, which set_flag's pointer to a bool member of
// BatchOptions cannot reach; hence a setter of its own.
bool set_origin(BatchOptions* options, const char*, const char*, std::string*) {
    options->convert.honour_origin = true;
    return true;
}

// Parsing goes on after this option, so the last of --help and --version wins, and a bad option
// after either is still a usage error.
template <BatchAsk ask>
bool set_ask(BatchOptions* options, const char*, const char*, std::string*) {
    options->ask = ask;
    return true;
}

// Entries with only a long form hold 0 here. They never match, because parse_short stops at the
// terminating NUL before looking it up.
const BatchOption* find_short(char name) {
    for (int i = 0; i < BATCH_OPTION_COUNT; ++i) {
        if (BATCH_OPTIONS[i].short_name == name) return &BATCH_OPTIONS[i];
    }
    return nullptr;
}

// Names must match in full: "--verb" is not taken as short for "--verbose".
const BatchOption* find_long(const std::string& name) {
    for (int i = 0; i < BATCH_OPTION_COUNT; ++i) {
        if (name == BATCH_OPTIONS[i].long_name) return &BATCH_OPTIONS[i];
    }
    return nullptr;
}

// "--name", "--name=value" or "--name value"; *at moves past what it used.
bool parse_long(int argc, char** argv, int* at, BatchOptions* options, std::string* error) {
    std::string argument = argv[*at];
    std::size_t equals = argument.find('=');
    // For "--jobs=4" equals is 6, so 4 characters from position 2 give "jobs". Without an '=' the
    // count is npos, which takes the rest. As the argument starts with "--", equals is at least 2
    // and the subtraction cannot wrap.
    std::string name = argument.substr(2, equals == std::string::npos ? equals : equals - 2);
    std::string spelled = "--" + name;
    const BatchOption* option = find_long(name);
    if (option == nullptr) {
        *error = "unknown option " + spelled;
        return false;
    }
    if (option->value == nullptr) {
        if (equals != std::string::npos) {
            *error = spelled + " takes no value";
            return false;
        }
        return option->apply(options, spelled.c_str(), nullptr, error);
    }
    const char* value = nullptr;
    if (equals != std::string::npos) {
        // Only the first '=' splits, so the value may hold others. "--output=" yields an empty
        // text, not a missing one, and is left to the setter to refuse.
        value = argv[*at] + equals + 1;
    } else if (*at + 1 < argc) {
        // The next argument is taken whatever it looks like: "--output --quiet" names a folder
        // "--quiet". *at is left on the value, and the loop in batch_parse then steps past it.
        value = argv[++*at];
    } else {
        *error = spelled + " needs a value";
        return false;
    }
    return option->apply(options, spelled.c_str(), value, error);
}

// "-abc": each letter an option; one that takes a value takes the rest of
// the cluster, or else the next argument.
bool parse_short(int argc, char** argv, int* at, BatchOptions* options, std::string* error) {
    const char* cluster = argv[*at] + 1;
    for (const char* letter = cluster; *letter != '\0'; ++letter) {
        std::string spelled = std::string("-") + *letter;
        const BatchOption* option = find_short(*letter);
        if (option == nullptr) {
            *error = "unknown option " + spelled;
            return false;
        }
        if (option->value == nullptr) {
            if (!option->apply(options, spelled.c_str(), nullptr, error)) return false;
            continue;
        }
        // In "-uo DIR" the u is applied first, then o finds nothing after it and takes DIR. In
        // "-j4" the value is "4"; in "-jq" it is "q", which set_jobs refuses, and q is not read as
        // an option.
        const char* value = letter + 1;
        if (*value == '\0') {
            if (*at + 1 >= argc) {
                *error = spelled + " needs a value";
                return false;
            }
            value = argv[++*at];
        }
        return option->apply(options, spelled.c_str(), value, error);
    }
    return true;
}

// A help text in lines that end before column 80, each after the 25
// columns of the option's names.
std::string wrapped(const std::string& help) {
    constexpr std::size_t INDENT = 25, WIDTH = 79;
    std::string text;
    std::size_t column = INDENT;
    std::size_t at = 0;
    while (at < help.size()) {
        std::size_t end = help.find(' ', at);
        if (end == std::string::npos) end = help.size();
        std::string word = help.substr(at, end - at);
        // The second test keeps a word too wide for the line from being pushed down again and
        // again: at the start of a line it is written even if it overruns.
        if (column + 1 + word.size() > WIDTH && column > INDENT) {
            text += "\n" + std::string(INDENT, ' ');
            column = INDENT;
        } else {
            text += ' ';
            ++column;
        }
        text += word;
        column += word.size();
        at = end + 1;
    }
    return text;
}

}  // namespace

// The order here is the order of the help. An entry's value name also decides what its setter
// receives: with nullptr there the text passed is null, so a setter that reads its text needs a
// value name.
const BatchOption BATCH_OPTIONS[] = {
    {'j', "jobs", "N",
     "converts on N threads (1 to 1024); by default on as many as the processors this process "
     "may use",
     set_jobs},
    {'o', "output", "DIR",
     "writes the outputs under DIR, each at its input's path below the PATH it was found under",
     set_output},
    {'u', "update", nullptr, "converts only the images whose output is missing or older",
     set_flag<&BatchOptions::update>},
    {'q', "quiet", nullptr, "writes only the lines of the files refused or failed, and the summary",
     set_flag<&BatchOptions::quiet>},
    {'v', "verbose", nullptr,
     "a line on standard output for each file converted or skipped: IN -> OUT",
     set_flag<&BatchOptions::verbose>},
    {'n', "dry-run", nullptr,
     "writes nothing: the lines of -v for what would be done, the refusals the headers show",
     set_flag<&BatchOptions::dry_run>},
    {0, "files-from", "FILE", "reads more PATHs from FILE, one a line (-: standard input)",
     set_files_from},
    {'0', "null", nullptr, "the names of --files-from end in NUL (find -print0), not a line end",
     set_flag<&BatchOptions::null_separated>},
    {0, "origin", nullptr,
     "honours the TGA order bits: images stored top row first or right to left come out upright",
     set_origin},
    {0, "aspect", "N/D",
     "the pixel aspect (height over width) of images without a channel-layout block", set_aspect},
    {'h', "help", nullptr, "this help on standard output", set_ask<BatchAsk::help>},
    {0, "version", nullptr, "the version on standard output", set_ask<BatchAsk::version>},
};
// The header declares the array without a size, so the count can only be taken here, after the
// definition.
const int BATCH_OPTION_COUNT = static_cast<int>(sizeof BATCH_OPTIONS / sizeof BATCH_OPTIONS[0]);

bool batch_parse(int argc, char** argv, BatchOptions* options, std::string* error) {
    bool options_end = false;
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i];
        // A lone "-" and an empty argument count as PATHs. options_end is tested first, so that
        // after "--" even "-q" or a second "--" is a PATH.
        if (options_end || argument[0] != '-' || std::strcmp(argument, "-") == 0) {
            options->paths.emplace_back(argument);
        } else if (std::strcmp(argument, "--") == 0) {
            options_end = true;
        } else if (argument[1] == '-') {
            if (!parse_long(argc, argv, &i, options, error)) return false;
        } else if (!parse_short(argc, argv, &i, options, error)) {
            return false;
        }
    }
    // Checked only after the loop, since PATHs and options may come in any order and --help or
    // --version needs no PATH.
    if (options->ask == BatchAsk::run && options->paths.empty() && options->files_from.empty()) {
        *error = "no PATH given: name the images or folders to convert";
        return false;
    }
    return true;
}

std::string batch_help_text() {
    std::string text =
        "Usage: tavrel-batch [OPTION]... PATH...\n"
        "  or:  tavrel-batch [OPTION]... --files-from FILE [PATH]...\n"
        "Converts the TGA images (.pix, .tga, .bpx) under the folders and among\n"
        "the files named into EPS files, each beside its input or under -o DIR,\n"
        "on every processor.\n\n";
    for (int i = 0; i < BATCH_OPTION_COUNT; ++i) {
        const BatchOption& option = BATCH_OPTIONS[i];
        std::string names = option.short_name != 0 ? std::string("  -") + option.short_name + ", "
                                                   : std::string("      ");
        names += std::string("--") + option.long_name;
        if (option.value != nullptr) names += std::string("=") + option.value;
        // Names are padded to 24 columns and wrapped puts a space before its first word, so the
        // help text starts at column 25, in line with its continuation lines.
        if (names.size() < 24) names.resize(24, ' ');
        text += names + wrapped(option.help) + "\n";
    }
    // "--" is handled by batch_parse itself and has no entry in the table, so its help line is
    // written by hand.
    text +=
        "  --                     ends the options: the arguments after it are PATHs\n\n"
        "Exit status: 0 when every image was converted or skipped, 1 when any was\n"
        "refused or failed, 2 for a usage error, 128 + N when ended by signal N.\n"
        "See tavrel-batch(1).\n";
    return text;
}

std::string batch_version_text() {
    return "tavrel-batch " TAVREL_VERSION "\n";
}

}  // namespace tavrel
