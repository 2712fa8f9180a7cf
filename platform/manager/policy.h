// Policy: who may register, and who may look up, each name, as the policy files say.
//
// A file holds sections, each naming one name or a prefix ending in `*`, with the keys
// `register` and `lookup`, each a space-separated list of `user:NAME|UID`, `group:NAME|GID`,
// `everyone` or `nobody` (docs/manager.md has the whole format). For a name, the section naming
// it exactly applies, else the one with the longest matching prefix; a key that section leaves
// out falls back to the built-in rule (register: root and the manager's own uid; lookup:
// everyone). Root may always do both. Files are merged in the order they are added: a key a later
// file gives for a section replaces the same key of an earlier file, so the last word is the one
// shown by describe(), with the file and line it came from.
//
// Users and groups named in a file are resolved when the file is parsed, so a decision never
// reads the user database, and a name nobody knows is an error of that file, not a rule that
// silently matches no one.
//
// Thread-safety: a Policy is a value; parse into one, then share it read-only.
#ifndef IPCPOKE_MANAGER_POLICY_H_
#define IPCPOKE_MANAGER_POLICY_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ipcpoke {

enum class PolicyAction { REGISTER, LOOKUP };

// Who asks: the uid and gid the kernel gave at connect, and, asked only when a rule names a
// group, the supplementary groups.
struct PolicySubject {
  uid_t uid = 0;
  gid_t gid = 0;
  std::function<std::vector<gid_t>()> groups;
};

struct Principal {
  enum Kind { USER, GROUP, EVERYONE, NOBODY } kind = NOBODY;
  unsigned id = 0;    // the uid or gid
  std::string label;  // as the file wrote it, for describe()
};

struct PolicyRule {
  std::vector<Principal> principals;
  std::string where;  // "FILE:LINE"
};

struct PolicySection {
  bool hasRegister = false;
  bool hasLookup = false;
  PolicyRule registerRule;
  PolicyRule lookupRule;
};

struct PolicyDecision {
  bool allowed = false;
  std::string where;  // the rule that decided: "FILE:LINE", or "built-in rule"
};

class Policy {
 public:
  // Parses one file's `text` and merges it over what is there; `file` names it in messages. On
  // an error answers false with `*error` as "FILE:LINE: message", and leaves the Policy as it
  // was.
  bool addFile(const std::string& file, std::string_view text, std::string* error);

  // Whether `subject` may do `action` on `name`, and which rule said so. `managerUid` is the
  // built-in rule's own uid.
  PolicyDecision decide(std::u16string_view name, PolicyAction action,
                        const PolicySubject& subject, uid_t managerUid) const;

  // Whether any section limits lookups, so a listing need not ask for each name.
  bool limitsLookups() const { return limitsLookups_; }
  // The effective rules as text, or for a `name`, which uids and gids may register and look it
  // up and which file and line decided.
  std::string describe(uid_t managerUid) const;
  std::string describe(std::u16string_view name, uid_t managerUid) const;

 private:
  // The section that applies to `name` and the key it is under, or null.
  const PolicySection* sectionFor(std::u16string_view name, std::string* key) const;

  // Exact names and prefixes (without the `*`), as UTF-8-free byte keys of their units.
  std::map<std::u16string, PolicySection, std::less<>> exact_;
  std::map<std::u16string, PolicySection, std::less<>> prefixes_;
  bool limitsLookups_ = false;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_POLICY_H_
