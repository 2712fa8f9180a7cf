// Building a call's request from the words after CODE.
//
// The words are read from the invocation at `cursor`; each recognised argument is appended to the
// request in command-line order:
//   i32 INT      writeInt32 of atoi(INT)
//   s16 STR      writeString16 of STR (UTF-8, each invalid sequence as U+FFFD)
//   null         writeStrongBinder of a null handle
//   intent ITEM… the intent record built from key=value items; it takes every word after it
// A missing value or an unknown word ends the loop with a message on `err`, `result` set to 10 and
// `wantsUsage` set; what was written before it stays in the request, which the caller still sends.
//
// Thread-safety: none. The intent reader splits items in place, writing zeros into argv.
#ifndef IPCPOKE_TOOL_REQUEST_BUILDER_H_
#define IPCPOKE_TOOL_REQUEST_BUILDER_H_

#include <cstdint>
#include <vector>

#include "invocation.h"
#include "ipcpoke/parcel.h"

namespace ipcpoke {

class TextOutput;

// The fields an intent's items can set. Text fields point into argv; null means absent.
struct Intent {
  const char* action = nullptr;
  const char* data = nullptr;
  const char* type = nullptr;
  const char* component = nullptr;
  int32_t launchFlags = 0;
  // Split from "categories" items and kept, but no part of the record carries them.
  std::vector<const char*> categories;
};

// Writes present text as a String16, absent text as the int32 -1.
void writeTextOrNull(Parcel* parcel, const char* text);

// Reads key=value items from `cursor` on, into a freshly reset `intent`. Stops before a word that
// holds no key (empty, or only '='), leaving it for the argument loop.
void readIntentItems(Invocation& invocation, Intent* intent);

// Appends the seven values of the intent record.
void writeIntent(Parcel* parcel, const Intent& intent);

// Runs the argument loop described above.
void writeArguments(Invocation& invocation, Parcel* request, TextOutput& err);

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_REQUEST_BUILDER_H_
