// How a log keeps its files in a directory of its own: the files' names, the
// little-endian records of the index, the checkpoint lines and the identity
// record. The store, the offline check and the service's configuration check
// all read the layout from here.
//
//   identity      what log this is: "quv-tlog-identity/1", "origin ORIGIN",
//                 "key VERIFIER-KEY" (written once, by log-init)
//   entries       the entry lines, each ending in a newline: the log itself
//   entries.index per entry, the offset just past its line (8 bytes, little-endian)
//   tree          every complete subtree's hash (32 bytes), in post-order
//                 (postOrderPosition): leaf i, then the nodes it completes
//   checkpoints   one line per kept checkpoint, "SIZE BASE64(NOTE)", oldest first
//   lock          the pid of the process that holds the log (the lock itself
//                 is on the directory)
//
// `entries` and `checkpoints` are records; `entries.index` and `tree` are
// derived from the lines and made again from them whenever they disagree.
#ifndef QUV_TLOG_LAYOUT_H
#define QUV_TLOG_LAYOUT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quv/tlog/note.h"

namespace quv::tlog::layout {

inline constexpr const char* kIdentity = "identity";
inline constexpr const char* kEntries = "entries";
inline constexpr const char* kIndex = "entries.index";
inline constexpr const char* kTree = "tree";
inline constexpr const char* kCheckpoints = "checkpoints";
inline constexpr const char* kLock = "lock";

/// The files the writer appends to, in the order they are opened.
inline constexpr std::array<const char*, 4> kAppendedFiles = {kEntries, kIndex, kTree, kCheckpoints};

inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kIndexRecord = 8;

void putLe64(std::string& out, std::uint64_t value);
std::uint64_t getLe64(const unsigned char* bytes);

/// "SIZE BASE64(NOTE)\n".
std::string checkpointLine(std::uint64_t size, std::string_view note);
/// One line of `checkpoints` without its newline: the size and the note.
/// False when it is not of that shape.
bool parseCheckpointLine(std::string_view line, std::uint64_t& size, std::string& note);

/// What log a directory holds: fixed when it is made.
struct Identity {
    std::string origin;
    VerifierKey key;
};

/// The identity file's text.
std::string formatIdentity(const Identity& identity);
/// Parses it strictly; false with a reason.
bool parseIdentity(std::string_view text, Identity& identity, std::string& error);
/// True when both name the same origin and the same key.
bool sameIdentity(const Identity& a, const Identity& b);

}  // namespace quv::tlog::layout

#endif  // QUV_TLOG_LAYOUT_H
