// File input and output of quv-sign.
#ifndef QUV_SIGN_FILES_H
#define QUV_SIGN_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace quv_sign {

/// Why a read failed; callers choose their reaction (and exit code) by this
/// kind, the message is only for the user.
enum class ReadStatus {
    Ok,
    CannotOpen,  ///< the file does not exist or may not be read
    CannotRead,  ///< a read error after opening
    TooLarge,    ///< the input is longer than the caller's limit
};

/// The bytes of one input, held once: a regular file is mapped where the
/// system can (and otherwise read into a buffer sized from the file), any
/// other input (a pipe, a device) is read into a growing buffer that never
/// goes past the caller's limit by more than one read.
class Input {
public:
    Input() = default;
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    /// Reads `path` ("-" is standard input). A regular file longer than
    /// `maxBytes` is refused before anything is read; any other input as soon
    /// as more than `maxBytes` bytes arrived. On failure the object is empty
    /// and `error` holds one line naming the file.
    ReadStatus open(const std::string& path, std::uint64_t maxBytes, std::string& error);

    const std::uint8_t* data() const { return size_ == 0 ? &empty_ : data_; }
    std::size_t size() const { return size_; }
    std::vector<std::uint8_t> copy() const { return {data(), data() + size_}; }

private:
    void reset();
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;        ///< the mapped region, when mapped
    std::vector<std::uint8_t> buffer_;  ///< the bytes, when read
    std::uint8_t empty_ = 0;         ///< a valid address for empty inputs
};

/// Reads the whole file at `path` into `out` (for small inputs: keys, pass
/// phrase files). `maxBytes` as for Input::open.
ReadStatus readFile(const std::string& path, std::uint64_t maxBytes,
                    std::vector<std::uint8_t>& out, std::string& error);

/// Who may read a file quv-sign writes.
enum class FileMode {
    Public,   ///< as the umask allows (images, signatures, public keys)
    Private,  ///< the owner only (private keys)
};

/// What an output path names, for a command about to write it.
enum class OutputTarget {
    ResultStream,  ///< "-" or a name of standard output (/dev/stdout, /dev/fd/1)
    Missing,       ///< nothing yet: a new file is made
    Regular,       ///< a regular file, or a symbolic link to one
    Special,       ///< a device, FIFO or socket (or another descriptor's name)
    Directory,     ///< refused
    DanglingLink,  ///< a symbolic link to nothing (or a loop): refused
};

/// Classifies `path`; `resolved` is the file a symbolic link points at (the
/// path itself otherwise).
OutputTarget inspectTarget(const std::string& path, std::string& resolved);

/// Writes `bytes` to `path` without ever destroying what is there: "-" (and
/// /dev/stdout) is the result stream; a regular file (or the one a symbolic
/// link points at, the link kept) is replaced atomically, written under a
/// temporary name beside it and renamed into place, keeping the old file's
/// mode and group; a device, FIFO or socket is opened and written as it is;
/// a directory or a dangling link is refused. False, with one line in
/// `error`, when not every byte was written.
bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
               std::string& error, FileMode mode = FileMode::Public);

/// True when writing `path` would reach a terminal.
bool isTerminal(const std::string& path);

/// Standard output is where quv-sign's results go, and nothing else: the
/// library's console lines are meant for the person at the terminal, so
/// while a command runs, file descriptor 1 points at standard error and the
/// results go to a private copy of the original standard output. Called once,
/// after the command line was parsed (help and version text are results).
void separateResultsFromConsole();

/// Writes to the result stream (the original standard output); false when
/// not every byte was written (a full disk, a closed pipe).
bool writeResult(const void* bytes, std::size_t size);
inline bool writeResult(const std::string& text) { return writeResult(text.data(), text.size()); }

}  // namespace quv_sign

#endif  // QUV_SIGN_FILES_H
