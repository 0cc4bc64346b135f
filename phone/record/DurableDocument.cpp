#include "phone/record/DurableDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr mode_t kPrivateMode = 0600;

}  // namespace

std::unique_ptr<DurableDocument> DurableDocument::create(const std::string& path, std::string head,
                                                         std::string tail, std::string& error) {
  // O_NONBLOCK: a FIFO without a reader is refused (ENXIO) rather than a
  // wait at start; it is cleared again before any write.
  OwnedDescriptor file(::open(path.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                              kPrivateMode));
  if (!file.valid()) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // A file that already existed keeps its mode through O_TRUNC: it is made
  // private before anything is written into it. A device (/dev/null) is not
  // the document's to change.
  if (S_ISREG(status.st_mode) && (status.st_mode & 07777) != kPrivateMode &&
      ::fchmod(file.get(), kPrivateMode) != 0) {
    error = std::string("cannot be made private (mode 0600): ") + std::strerror(errno);
    return nullptr;
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  const std::size_t headSize = head.size();
  std::unique_ptr<DurableDocument> document(
      new DurableDocument(std::move(file), headSize, std::move(tail)));
  if (!document->writeAt(head + document->tail_, 0)) {
    error = document->error_;
    return nullptr;
  }
  return document;
}

DurableDocument::DurableDocument(OwnedDescriptor file, std::size_t headSize, std::string tail)
    : file_(std::move(file)),
      headSize_(headSize),
      tail_(std::move(tail)),
      end_(static_cast<off_t>(headSize)) {}

bool DurableDocument::append(std::string_view entry) {
  if (failed()) return false;
  // The entry and the tail in one write, over the previous tail: the file is
  // never without its tail for longer than the write itself, and is never
  // shorter than before (the entry and the tail are longer than the tail).
  scratch_.assign(entry);
  scratch_ += tail_;
  if (!writeAt(scratch_, end_)) {
    // A write cut short (a full disk, a file size limit) may have left part
    // of the entry where the tail was: the tail goes back over it, in bytes
    // the file already had, and the cut part is dropped.
    const std::string reason = error_;
    if (writeAt(tail_, end_)) {
      static_cast<void>(::ftruncate(file_.get(), end_ + static_cast<off_t>(tail_.size())));
    }
    error_ = reason;
    return false;
  }
  end_ += static_cast<off_t>(entry.size());
  return true;
}

bool DurableDocument::replaceHead(std::string_view head) {
  if (failed()) return false;
  if (head.size() != headSize_) return false;
  return writeAt(head, 0);
}

bool DurableDocument::writeAt(std::string_view text, off_t offset) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::pwrite(file_.get(), text.data() + done, text.size() - done,
                                   offset + static_cast<off_t>(done));
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    error_ = std::strerror(wrote == 0 ? EIO : errno);
    return false;
  }
  return true;
}
