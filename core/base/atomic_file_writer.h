// Writes a file so that a failure never destroys what the path held before. For a regular
// file (or a path that does not exist yet) the bytes go to a new temporary file created in
// the target's directory, written through the descriptor that created it, synced and renamed
// over the target; if no temporary file can be created there, open() fails and the target is
// not touched. Symbolic links stay links (their final target is replaced) and an existing
// file's permission bits are kept; a new file gets 0666 less the umask, applied by the kernel
// when the file is created. Devices, pipes and other non-regular files are written in place,
// since they cannot be replaced by a rename.
//
// A process killed during a save leaves at most one temporary file, named
// ".<name>.tmp-<random>" beside the target; it is never read and may be deleted.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace morvalen {

class AtomicFileWriter {
public:
    // Opens the destination; returns false (errno set) when nothing could be opened for writing. Fails
    // for a directory, a symbolic link loop, or a regular target beside which no temporary
    // file can be created (for example in a directory that is not writable).
    bool open(const std::string& path);
    // The stream to write to; valid after a successful open().
    std::ostream& stream() { return out_; }
    // Writes what is buffered, syncs and renames into place. Throws std::runtime_error
    // "Cannot write snapshot: <path> (<step> failed: <strerror>)" when any step fails; the
    // temporary file is then removed and the target left untouched.
    void commit();
    // Closes the descriptors and removes the temporary file if commit() was not reached.
    ~AtomicFileWriter();

    AtomicFileWriter() = default;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

private:
    // Buffered output to a file descriptor that remembers the errno of the first failed
    // write; every later write fails at once, so the stream goes bad and stays bad.
    class FdBuffer : public std::streambuf {
    public:
        FdBuffer();
        void attach(int fd) { fd_ = fd; }
        // Writes the buffered bytes; false once any write has failed.
        bool drain();
        int error() const { return error_; }

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        bool write_all(const char* p, std::size_t n);

        int fd_ = -1;            // destination, owned by the writer
        int error_ = 0;          // errno of the first failed write; 0 while all succeeded
        std::vector<char> buf_;  // put area
    };

    bool open_in_place();
    bool open_temporary(bool target_exists, mode_t target_mode);
    // True while the temporary name still refers to the file this writer created.
    bool temp_is_ours() const;
    // Throw "Cannot write snapshot: <path> (<reason>)", or with "<step> failed: <strerror>".
    [[noreturn]] void fail(const std::string& reason);
    [[noreturn]] void fail(const char* step, int err);

    std::string path_;         // the path the caller named, for messages
    std::string target_;       // the file that ends up holding the bytes (links resolved)
    std::string target_name_;  // last component of target_, renamed over inside dir_fd_
    std::string temp_name_;    // temporary file inside dir_fd_; empty when writing in place
    int dir_fd_ = -1;          // target's directory, open while a temporary file exists
    int fd_ = -1;              // open on the temporary file or, in place, on target_
    dev_t temp_dev_ = 0;       // identity of the temporary file created by open()
    ino_t temp_ino_ = 0;
    bool committed_ = false;   // set once the bytes are in place
    FdBuffer buf_;
    std::ostream out_{&buf_};
};

}  // namespace morvalen
