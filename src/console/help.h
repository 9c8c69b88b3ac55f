// The help: six fixed pages on StandardOutput, with a pause between pages
// when standard output is the console.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "console/console_routing.h"

namespace zeltra {

// What --help writes: the usage in the form Linux programs give it, in one
// piece, without pauses.
inline constexpr std::string_view UsageText =
    R"(Usage: zeltra [source ...] destination [/Q] [/O] [/N] [/U] [/R] [/K] [/S]
       zeltra /?         the help pages
       zeltra --help     this text
       zeltra --version  the name and version

Brings the destination directory up to date from each source: a source file
is copied when the destination has no entry of its name, or one with an
earlier date and time. Paths are DOS paths such as C:\MASTER\*.EXE; quote
them for the shell. Switches may be written with / or -, in either case.

  /Q  quiet: only questions, errors and the end of the run are shown
  /O  replace older files without asking
  /N  copy only files that are missing at the destination
  /U  copy only files that are already at the destination
  /R  report only: list what would be copied, change nothing
  /K  keep the attributes exactly (no archive attribute added)
  /S  walk the subdirectories, making the missing ones at the destination

ZELTRA_DRIVES maps drive letters to Linux directories, for example
  ZELTRA_DRIVES='C=ro:/srv/master;F=/opt/apps' zeltra /S /O 'C:' 'F:'
maps C: to /srv/master, read-only, and F: to /opt/apps, and brings F: up
to date from C:. Without it, C: is the working directory. NO_COLOR turns
colours off.

Exit status:
  0    everything asked for was done, or a person ended the run with Esc
  23   the run finished, but a file that was due was not copied (a failed
       copy, a path too long for DOS, a directory that could not be made),
       a source directory was not found, no terminal could answer a
       question, or standard output could not be written
  1    a command-line error, or the help pages were shown
  99   the destination is not a directory, or too long for DOS
  2-241  the code of the path check that refused a source or destination

The manual: man zeltra
)";

// PagePause writes this without a line end, so the cursor stays on the prompt's row. Once a key is
// read, it goes back to column 1 of the row the cursor is on and clears to the end of the line,
// and the next page then starts where the prompt stood. That only removes the whole prompt while
// it fits on one row: at 38 characters it does on an 80-column screen, but a text that wrapped or
// held a line feed would leave its upper part standing. The wording has to agree with PagePause,
// where key code 27 stops the pages and every other code goes on.
inline constexpr std::string_view PausePrompt = "Press any key to continue <ESC aborts>";

// Lines per page; a pause comes before every page but the first.
inline constexpr std::array<size_t, 6> HelpPageLengths = {21, 23, 23, 23, 23, 8};

// HelpPages walks this as one flat list with a running index, so the page breaks come from
// HelpPageLengths alone and the page remarks between the strings have no effect. With 21, 23, 23,
// 23, 23 and 8 lines, the pages start at indexes 0, 21, 44, 67, 90 and 113. Adding a line means
// raising both the array size and its page's length. Keep the comma after each string: without it
// two neighbours join into one line, and the array fills up with an empty string at its end, which
// the compile-time check accepts as a blank line.
inline constexpr std::array<std::string_view, 121> HelpText = {
    // page 1
    "                        TERMS OF USE AND DISTRIBUTION",
    "                        -----------------------------",
    "",
    "  ZELTRA is free software, written and looked after by the ZELTRA",
    "  developers.  Anyone may use it, at home, at work, at school or on a",
    "  network of any size, without paying for it and without asking first.",
    "",
    "  You may copy ZELTRA and pass it on to others, by itself or together",
    "  with other software, on disks, on networks, on bulletin boards or in",
    "  archives, as long as the program and this help text stay together and",
    "  unchanged.  You may not sell ZELTRA as your own work, and you may not",
    "  ask more for it than the cost of the disk or line that carries it.",
    "",
    "  You may change ZELTRA for your own use.  If you pass a changed version",
    "  on, say plainly that it has been changed and by whom, give it a name or",
    "  a version number of its own, and keep these terms with it.",
    "",
    "  ZELTRA copies files for you and replaces older files with newer ones.",
    "  That is what it is for, and it does it without keeping the old copies.",
    "  Before a large update, run it once with /R to see what it would copy,",
    "  and keep a backup of anything that you cannot afford to lose.",
    // page 2
    "",
    "                              NO WARRANTY",
    "                              -----------",
    "",
    "  ZELTRA is given to you as it is, without a warranty of any kind, spoken",
    "  or implied, including any warranty that it is fit for sale or fit for a",
    "  particular purpose.  The whole risk of using it lies with you.",
    "",
    "  The ZELTRA developers are not liable for any damage or loss that comes",
    "  from using ZELTRA or from being unable to use it: lost or damaged files,",
    "  lost time, lost work or lost money, even when they have been told that",
    "  such damage could happen.",
    "",
    "  If these terms are not acceptable to you, or if the law where you live",
    "  does not allow them, do not use ZELTRA.",
    "",
    "  Distributors: you are welcome to put ZELTRA on your disks, networks and",
    "  file areas.  Please keep the program and its help together, keep the",
    "  version number as it is, and do not add anything that runs on its own",
    "  when ZELTRA is started.",
    "",
    "  Network managers may install ZELTRA on as many servers and workstations",
    "  as they like, and may call it from login scripts and batch files.",
    // page 3
    "",
    "                            BEFORE YOU START",
    "                            ------ --- -----",
    "",
    "  ZELTRA compares only the dates and times of the files, never their",
    "  sizes or contents.  A file with a wrong date on the source side will be",
    "  copied over a good file, so check the clocks of the machines involved.",
    "",
    "",
    "                              THE PROGRAM",
    "                              -----------",
    "",
    "  Now that we got all that nasty legal business out of the way....",
    "",
    "  Syntax:",
    "",
    "  ZELTRA {[source file path]source filespec} [{destination path}] [options]",
    "",
    "  Zeltra copies files from one directory to another based on the date",
    "  marked on the file.  Good for LAN software updates.  Zeltra will do",
    "  an entire tree as well.",
    "",
    "  Source file path is current dir if not specified.  Source file spec is",
    // page 4
    "  *.* if not specified.  Destination path is current dir if not specified.",
    "",
    "  OPTIONS:",
    "",
    " /Q - Quiet      { no screen output }",
    " /O - Overwrite  { overwrite without prompt }",
    "",
    " /N - New Only    { copy new files ONLY, do not update existing ones }",
    " /U - Update Only { update existing files ONLY, do not create new files }",
    " /R - Report Only { Only report on which files to copy, don't actually copy }",
    "",
    "      Note:  If you want to copy new files AND update existing ones,",
    "             don't use either of /n or /u.",
    "",
    " /K - Keep file attributes (don't set archive unless it was already set",
    "      at source).",
    "",
    " /S - Subdirs    { subdirectories }",
    " /? - help screens",
    "",
    "                            VERSION HISTORY",
    "                            ------- -------",
    "",
    // page 5
    "",
    "   2.03        Bug fixes - report only feature didn't always work.",
    "               ZELTRA now handles hidden files, system files, etc...",
    "               Also file attributes are now kept as you had them",
    "               when you use the -k option.",
    "",
    "   2.02        Added -r report only feature.",
    "",
    "   2.00        Released 28 Mar 94.  Has new help system and updated",
    "               copy routines.  Fixed all bugs reported.",
    "",
    "   1.9x        Pre-release version of ZELTRA with subdirectory search",
    "               feature.",
    "",
    "                          REACHING THE DEVELOPERS",
    "                          -------- --- ----------",
    "",
    "  Questions, bug reports and ideas are welcome.  Please send them through",
    "  the issue tracker of the ZELTRA project, where every report is read and",
    "  answered.  When you report a bug, give the exact command line you used,",
    "  the exit code, what you expected to happen and what happened instead,",
    "  and, where you can, a small directory tree that shows the problem.",
    "",
    // page 6
    "  New versions are announced on the same tracker.  Look there before you",
    "  report a bug: it may already have been fixed.",
    "",
    "  Thank you for using ZELTRA.  We hope that it saves you time, that your",
    "  master copies and your installed copies never drift apart again, and",
    "  that your updates always reach the right directory.",
    "                                                 -- The ZELTRA developers",
    "",
};

// Shows the help and ends the program with exit code 1, also after ESC.
// RowsShown: the rows written just before it (the banner), which share the
// first pause with the first page.
[[noreturn]] void HelpAndExit(Io& io, int rowsShown = 0);
// Writes the pages; stops before a page when its pause reports ESC.
void HelpPages(Io& io, int rowsShown = 0);
// The rows a line of Length characters takes on the screen: it wraps at the
// last column at once, so a line as wide as the screen takes a second row.
int ScreenRowsOf(const Kit& kit, size_t length);
// On the console: a blinking prompt until a key; false when the last key read
// was ESC. With standard output redirected: true at once, nothing shown.
bool PagePause(Io& io);

}  // namespace zeltra
