/*
 * Turns command-line words into parcel values in one forward pass, with `cursor` shared by two
 * loops. writeArguments picks a writer by keyword; at "intent" it lets readIntentItems advance the
 * cursor and fill an Intent with pointers into argv, which writeIntent then appends. Errors go
 * through failArgument, after which the argument loop returns at once.
 */
#include "request_builder.h"

#include <cstdlib>
#include <cstring>

#include "ipcpoke/text_output.h"

namespace ipcpoke {

namespace {

bool isWord(const char* word, const char* expected) { return strcmp(word, expected) == 0; }

void failArgument(Invocation& invocation, TextOutput& err, const char* message, const char* word) {
  err << message;
  if (word != nullptr) err << word;
  err << endl;
  invocation.wantsUsage = true;
  invocation.result = EXIT_BAD_COMMAND;
}

// Splits one item at '=': the key is the first run without '=', the value the next run or
// nothing. Anything after the value is dropped. Answers false when the item holds no key.
bool splitItem(char* item, char** key, char** value) {
  // strtok_r skips leading '=' and treats a run of them as one: "==action==X=Y" gives key "action"
  // and value "X", while "=action" gives a key without a value.
  char* state = nullptr;
  *key = strtok_r(item, "=", &state);
  if (*key == nullptr) return false;
  *value = strtok_r(nullptr, "=", &state);
  return true;
}

// The stored names point into `list`, which is cut up in place. Empty entries vanish, so "a,,b"
// adds two names.
void addCategories(Intent* intent, char* list) {
  char* state = nullptr;
  for (char* name = strtok_r(list, ",", &state); name != nullptr;
       name = strtok_r(nullptr, ",", &state)) {
    intent->categories.push_back(name);
  }
}

}  // namespace

void writeTextOrNull(Parcel* parcel, const char* text) {
  if (text != nullptr) {
    parcel->writeString16(String16(text));
  } else {
    parcel->writeInt32(-1);
  }
}

void readIntentItems(Invocation& invocation, Intent* intent) {
  *intent = Intent();
  while (invocation.cursor < invocation.argc) {
    char* key = nullptr;
    char* value = nullptr;
    // An item without a key is left unaltered by the split, so the argument loop can still print
    // it whole, as in "unknown option ==".
    if (!splitItem(invocation.argv[invocation.cursor], &key, &value)) return;
    if (isWord(key, "action")) {
      // A bare key stores null, so "action=A" followed by "action" ends as absent.
      intent->action = value;
    } else if (isWord(key, "data")) {
      intent->data = value;
    } else if (isWord(key, "type")) {
      intent->type = value;
    } else if (isWord(key, "component")) {
      intent->component = value;
    } else if (isWord(key, "launchFlags")) {
      // atoi must not be given null, so a bare "launchFlags" sets 0.
      intent->launchFlags = value != nullptr ? atoi(value) : 0;
    } else if (isWord(key, "categories")) {
      if (value != nullptr) addCategories(intent, value);
    }
    // Unknown keys reach this step too and are skipped without a message.
    ++invocation.cursor;
  }
}

// Texts vary in size and carry no field names, so a reader depends on exactly this order.
void writeIntent(Parcel* parcel, const Intent& intent) {
  writeTextOrNull(parcel, intent.action);
  writeTextOrNull(parcel, intent.data);
  writeTextOrNull(parcel, intent.type);
  parcel->writeInt32(intent.launchFlags);
  writeTextOrNull(parcel, intent.component);
  parcel->writeInt32(0);
  parcel->writeInt32(-1);
}

void writeArguments(Invocation& invocation, Parcel* request, TextOutput& err) {
  Intent intent;
  while (invocation.cursor < invocation.argc) {
    const char* word = invocation.argv[invocation.cursor];
    if (isWord(word, "i32")) {
      // Steps onto the value here; the write below steps past it.
      if (++invocation.cursor >= invocation.argc) {
        failArgument(invocation, err, "ipcpoke: no integer supplied for 'i32'", nullptr);
        return;
      }
      request->writeInt32(atoi(invocation.argv[invocation.cursor++]));
    } else if (isWord(word, "s16")) {
      if (++invocation.cursor >= invocation.argc) {
        failArgument(invocation, err, "ipcpoke: no string supplied for 's16'", nullptr);
        return;
      }
      request->writeString16(String16(invocation.argv[invocation.cursor++]));
    } else if (isWord(word, "null")) {
      ++invocation.cursor;
      request->writeStrongBinder(nullptr);
    } else if (isWord(word, "intent")) {
      ++invocation.cursor;
      readIntentItems(invocation, &intent);
      writeIntent(request, intent);
    } else {
      failArgument(invocation, err, "ipcpoke: unknown option ", word);
      return;
    }
  }
}

}  // namespace ipcpoke
