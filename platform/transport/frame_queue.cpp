#include "transport/frame_queue.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

// The kind sits at offset 5 of every encoded header.
bool isConnect(const std::vector<uint8_t>& frame) {
  return frame.size() >= FRAME_HEADER_SIZE && frame[5] == FRAME_CONNECT;
}

// The errors with which the kernel refuses to pass a descriptor, having sent nothing.
bool refusesDescriptor(ssize_t sent) {
  return sent == -ETOOMANYREFS || sent == -EMFILE || sent == -ENFILE || sent == -ENOMEM ||
         sent == -ENOBUFS;
}

}  // namespace

void FrameQueue::push(std::vector<uint8_t> bytes, UniqueFd fd, size_t charged,
                      bool fdChargedElsewhere) {
  pendingBytes_ += bytes.size();
  heldBytes_ += bytes.capacity();
  Entry entry;
  if (fd.valid()) {
    ++queuedFds_;
    if (fdChargedElsewhere) ++queuedElsewhereFds_;
    entry.fdChargedElsewhere = fdChargedElsewhere;
  }
  entry.bytes = std::move(bytes);
  entry.fd = std::move(fd);
  entry.charged = charged;
  entries_.push_back(std::move(entry));
}

void FrameQueue::appendFrame(uint8_t kind, uint32_t arg, const uint8_t* payload,
                             size_t length) {
  if (entries_.empty() || entries_.back().fd.valid()) entries_.emplace_back();
  Entry& tail = entries_.back();
  heldBytes_ -= tail.bytes.capacity();
  if (tail.sent >= COMPACT_THRESHOLD) {
    tail.bytes.erase(tail.bytes.begin(), tail.bytes.begin() + std::ptrdiff_t(tail.sent));
    tail.sent = 0;
  }
  size_t before = tail.bytes.size();
  ipcpoke::appendFrame(&tail.bytes, kind, 0, arg, payload, length);
  pendingBytes_ += tail.bytes.size() - before;
  heldBytes_ += tail.bytes.capacity();
}

FrameQueue::FlushResult FrameQueue::flush(int socket, FlushReport* report, int flags) {
  while (!entries_.empty()) {
    Entry& first = entries_.front();
    iovec parts[MAX_FRAMES_PER_SEND];
    int fds[MAX_CONNECT_BATCH];
    parts[0] = {first.bytes.data() + first.sent, first.bytes.size() - first.sent};
    size_t count = 1;
    size_t fdCount = 0;
    if (first.fd.valid()) {
      fds[0] = first.fd.get();
      if (!alone_ && isConnect(first.bytes)) {
        while (count < entries_.size() && count < MAX_CONNECT_BATCH &&
               entries_[count].fd.valid() && isConnect(entries_[count].bytes)) {
          parts[count] = {entries_[count].bytes.data(), entries_[count].bytes.size()};
          fds[count] = entries_[count].fd.get();
          ++count;
        }
      }
      fdCount = count;
    } else {
      while (count < entries_.size() && count < MAX_FRAMES_PER_SEND &&
             !entries_[count].fd.valid()) {
        parts[count] = {entries_[count].bytes.data(), entries_[count].bytes.size()};
        ++count;
      }
    }
    ssize_t sent = sendWithFds(socket, parts, count, fds, fdCount, flags);
    if (sent == -EAGAIN || sent == -EWOULDBLOCK || sent == 0) break;
    if (fdCount > 0 && refusesDescriptor(sent)) {
      if (count > 1) {
        alone_ = true;
        continue;
      }
      report->refusedError = int(-sent);
      return FlushResult::DESCRIPTOR_REFUSED;
    }
    if (sent < 0) {
      alone_ = false;
      return FlushResult::PEER_GONE;
    }
    // Every descriptor went with the first byte.
    for (size_t i = 0; i < fdCount; ++i) {
      forgetDescriptor(&entries_[i]);
      ++report->descriptorsSent;
      if (entries_[i].fdChargedElsewhere) ++report->elsewhereSent;
    }
    // An entry is charged for all it holds until it has gone whole: a page sent but for its last
    // bytes still holds the memory of the whole page.
    pendingBytes_ -= size_t(sent);
    for (size_t left = size_t(sent); left > 0;) {
      Entry& entry = entries_.front();
      size_t taken = std::min(left, entry.bytes.size() - entry.sent);
      entry.sent += taken;
      left -= taken;
      if (entry.sent == entry.bytes.size()) popSent(report);
    }
  }
  alone_ = false;
  return FlushResult::SENT_WHAT_FITS;
}

void FrameQueue::popSent(FlushReport* report) {
  Entry& entry = entries_.front();
  report->chargeReleased += entry.charged;
  report->bytesFreed += entry.bytes.capacity();
  heldBytes_ -= entry.bytes.capacity();
  forgetDescriptor(&entry);
  entries_.pop_front();
}

void FrameQueue::dropFront(FlushReport* report) {
  pendingBytes_ -= entries_.front().bytes.size() - entries_.front().sent;
  popSent(report);
}

void FrameQueue::forgetDescriptor(Entry* entry) {
  if (!entry->fd.valid()) return;
  entry->fd.reset();
  --queuedFds_;
  if (entry->fdChargedElsewhere) --queuedElsewhereFds_;
}

void FrameQueue::clearFrontDescriptor() { forgetDescriptor(&entries_.front()); }

size_t FrameQueue::replaceFront(std::vector<uint8_t> bytes, size_t charged) {
  Entry& entry = entries_.front();
  pendingBytes_ -= entry.bytes.size() - entry.sent;
  heldBytes_ -= entry.bytes.capacity();
  size_t old = entry.charged;
  entry.bytes = std::move(bytes);
  entry.sent = 0;
  entry.charged = charged;
  pendingBytes_ += entry.bytes.size();
  heldBytes_ += entry.bytes.capacity();
  return old;
}

void FrameQueue::clear() {
  entries_.clear();
  pendingBytes_ = 0;
  queuedFds_ = 0;
  queuedElsewhereFds_ = 0;
  heldBytes_ = 0;
  alone_ = false;
}

}  // namespace ipcpoke
