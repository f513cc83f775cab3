// The audit log's file: opened for appending with its mode and group, the
// chain's head found again in an existing file (its unfinished last line, cut
// short by a crash, removed), a replaced or removed file noticed, and a batch
// of lines written and synced, or left out entirely.
#ifndef QUV_SERVICE_AUDIT_FILE_H
#define QUV_SERVICE_AUDIT_FILE_H

#include <optional>
#include <string>

#include <sys/types.h>

namespace quv_service {

class AuditFile {
public:
    /// `path` empty: standard error (nothing to sync, never replaced). When
    /// `group` is set, a file created here is 0640 with that group; else 0600.
    AuditFile(std::string path, std::optional<gid_t> group);
    ~AuditFile();
    AuditFile(const AuditFile&) = delete;
    AuditFile& operator=(const AuditFile&) = delete;

    /// (Re)opens the file and takes the chain's head from its last line into
    /// `head`; an empty file (or a device) leaves `head` as it is, or sets the
    /// chain's start when it is empty. False, with `error` set and no file
    /// open, when it cannot.
    bool open(std::string& head, std::string& error);
    bool isOpen() const { return fd_ >= 0; }
    /// True when the path no longer names the open file (removed or renamed).
    bool replaced() const;
    /// Writes `text` and syncs it. On failure nothing of it stays in a
    /// regular file, the file is closed (opened again at the next try) and
    /// `error` says why.
    bool append(const std::string& text, std::string& error);
    void close();

private:
    bool resumeChain(std::string& head, std::string& error);
    /// Cuts the open file's unfinished last line; `tail` holds the file's
    /// bytes from offset `from` and loses that line.
    bool dropPartialLine(std::string& tail, off_t from, std::string& error);

    const std::string path_;
    const std::optional<gid_t> group_;
    int fd_ = -1;
    bool ownsFd_ = false;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_AUDIT_FILE_H
