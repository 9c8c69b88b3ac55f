// DOS names as pure functions of strings: 8.3 validity, the DOS view of a host name (its own name
// or a `~` alias), wildcard patterns in the padded 11-character form that DOS matches.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeltra {

// Name and extension padded with blanks to 8 and 3 characters, no dot.
using PaddedName = std::array<char, 11>;

// A character that may stand in a DOS name (upper-case letters, digits, the
// listed punctuation, codes 128 to 255).
bool IsDosNameChar(uint8_t c);
// 1 to 8 name characters, optionally a full stop and 1 to 3 extension
// characters; Name must already be upper case.
bool IsValidDosName(std::string_view name);
bool HasWildcards(std::string_view name);

// The name DOS shows for a host name without a clash: the host name in code
// page 437, upper-cased, when that is a valid 8.3 name; empty otherwise.
std::string NaturalDosName(std::string_view hostName);
// The alias of a host name for clash-settling round Round (0 first). It holds
// a `~`, fits 8.3 and depends only on the host name and the round.
std::string AliasDosName(std::string_view hostName, uint32_t round);
// How many rounds AliasDosName is tried before an entry is given up.
inline constexpr uint32_t AliasRounds = 4096;

// The padded form of a valid DOS name ("." and ".." included).
PaddedName PadDosName(std::string_view name);
// The padded form of an upper-case search pattern: `*` fills the rest of its
// part with `?`. False for a pattern no name can match the DOS way (empty,
// several full stops, a part too long, a character not allowed in names).
bool ParseDosPattern(std::string_view pattern, PaddedName& out);
bool MatchPadded(const PaddedName& pattern, const PaddedName& name);
// Convenience for tests and callers: pattern and name as text, any case.
bool MatchDosPattern(std::string_view pattern, std::string_view name);
// The name a padded form stands for: "README  TXT" is README.TXT.
std::string UnpadDosName(const PaddedName& padded);

}  // namespace zeltra
