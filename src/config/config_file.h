#ifndef QELTO_CONFIG_CONFIG_FILE_H_
#define QELTO_CONFIG_CONFIG_FILE_H_

#include <optional>
#include <string>
#include <string_view>

#include "config/config_manager.h"
#include "util/result.h"

namespace qelto {

// The configuration file's text form. Pure functions, thread-safe.
//
// The writer is our own because the file's bytes are fixed exactly: two-space
// indentation, the record's key order, "ruleSets" entries in byte order of
// their keys, and the escapes \u003c \u003e \u0026 \u2028 \u2029 plus \ufffd
// for every byte that is not valid UTF-8. No general JSON writer does all of
// that.

// Encodes `config` as the file's text, with `storedKeySeed` written in place of
// config.KeySeed (the caller protects the seed first). The text has no final
// line break.
std::string EncodeConfigFile(const Config& config, std::string_view storedKeySeed);

// Appends `text` as a JSON string literal, quotes included, with the escapes
// described above.
void AppendJsonString(std::string* out, std::string_view text);

// Decodes the file's text into *config, member by member in the record's field
// order: a member matches its field by exact key or, failing that, regardless
// of letter case; unknown members are ignored; a missing member leaves its
// field; JSON null makes `rules`/`ruleSets` absent and leaves a text field.
// The stored key seed is not put into config->KeySeed but into *storedKeySeed
// (set only when the member is a text), since it still has to be opened.
//
// On failure returns the reader's error; the fields decoded before the failing
// one keep their new values (none on a syntax error).
Status DecodeConfigFile(std::string_view text, Config* config,
                        std::optional<std::string>* storedKeySeed);

}  // namespace qelto

#endif  // QELTO_CONFIG_CONFIG_FILE_H_
