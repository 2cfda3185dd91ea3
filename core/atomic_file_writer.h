// Writes a file so that a failure never destroys what the path held before: the bytes go
// to a temporary file in the target's directory, which is synced and renamed over the
// target. Symbolic links stay links (their final target is replaced) and an existing
// file's permission bits are kept. Devices, pipes and other non-regular files are written
// in place, since they cannot be replaced by a rename.
#pragma once

#include <fstream>
#include <string>

namespace morvalen {

class AtomicFileWriter {
public:
    // Opens the destination; returns false when nothing could be opened for writing.
    bool open(const std::string& path);
    // The stream to write to; valid after a successful open().
    std::ostream& stream() { return out_; }
    // Flushes, syncs and renames into place. Throws std::runtime_error naming the path
    // when any step fails; the temporary file is removed and the target left untouched.
    void commit();
    // Removes the temporary file if commit() was not reached.
    ~AtomicFileWriter();

    AtomicFileWriter() = default;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

private:
    std::string path_;         // the path the caller named, for messages
    std::string target_;       // the file that ends up holding the bytes (links resolved)
    std::string temp_;         // temporary file beside target_; empty when writing in place
    std::ofstream out_;        // open on temp_ or, in place, on target_
    bool committed_ = false;   // set once the bytes are in place
};

}  // namespace morvalen
