// The usage text, written when an option asks for it or the command line is wrong.
#ifndef IPCPOKE_TOOL_USAGE_H_
#define IPCPOKE_TOOL_USAGE_H_

namespace ipcpoke {

class TextOutput;

// Writes the seven lines of usage, each ending in a line feed.
void writeUsage(TextOutput& out);

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_USAGE_H_
