// The options the page offers, those of tavrel-batch, one row each: the
// control the page draws, and the value the conversion is given
// (tavrel_web_option(name, value) in entry.cpp). A new option is a new row
// here and a name there.
//   kind "check": a tick box, value "1" or "0"
//   kind "text":  a text field, value as typed; check(text) gives the
//                 reason it cannot be used, or "" when it can
//   kind "choice": one of choices ([value, label]), the first the default
const TAVREL_OPTIONS = [
  {
    name: "origin",
    kind: "check",
    label: "Paint images as they are meant (--origin)",
    help: "Images stored top row first or right to left come out upright and unmirrored; " +
      "without it they are painted in stored order, as tavrel paints them.",
  },
  {
    name: "aspect",
    kind: "text",
    label: "Pixel aspect, height/width (--aspect N/D)",
    placeholder: "800/1024",
    help: "For images without a channel-layout block; 1/1 for square pixels. " +
      "Empty: 800/1024.",
    check(text) {
      if (text === "") return "";
      const match = /^(\d+)\/(\d+)$/.exec(text);
      const fits = (digits) => Number(digits) >= 1 && Number(digits) <= 32767;
      if (!match || !fits(match[1]) || !fits(match[2])) {
        return "--aspect needs N/D, two whole numbers from 1 to 32767 (1/1: square pixels)";
      }
      return "";
    },
  },
  {
    name: "level",
    kind: "choice",
    label: "Form (--level)",
    choices: [["", "EPSF 1.2, hex rows (tavrel's own)"],
      ["2", "EPSF 3.0 for PostScript Level 2: ASCII85 over run-length (--level 2)"],
      ["3", "EPSF 3.0 for PostScript Level 3: ASCII85 over Flate (--level 3)"]],
    help: "The compact forms are smaller; PostScript Level 2 and 3 printers read them.",
  },
];
