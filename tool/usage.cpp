/*
 * Keeps the usage text in one constant array and writes it with a single call to the stream the
 * caller picks.
 */
#include "usage.h"

#include "ipcpoke/text_output.h"

namespace ipcpoke {

namespace {

constexpr char USAGE_TEXT[] =
    "Usage: ipcpoke [-h|-?]\n"
    "       ipcpoke list\n"
    "       ipcpoke check SERVICE\n"
    "       ipcpoke call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

}  // namespace

// sizeof counts the terminating zero, so one is taken off to keep it out of the output.
void writeUsage(TextOutput& out) { out.writeText(USAGE_TEXT, sizeof(USAGE_TEXT) - 1); }

}  // namespace ipcpoke
