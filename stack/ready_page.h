// A process's readiness page (protocol.h): a memfd that stackd maps
// writable and the process read-only, one entry per descriptor, written
// only from the loop's thread.
#ifndef STACK_READY_PAGE_H
#define STACK_READY_PAGE_H

#include <stdint.h>

#include <memory>

namespace stackd {

class ReadyPage {
 public:
  // A new page, every entry unknown; null when it cannot be made (logged).
  static std::unique_ptr<ReadyPage> make();
  ~ReadyPage();
  ReadyPage(const ReadyPage &) = delete;
  ReadyPage &operator=(const ReadyPage &) = delete;

  // The memfd, passed with the process's registration reply.
  int fd() const { return fd_; }
  // Publishes fd's poll bits (0 to 0xffff).
  void publish(int fd, uint32_t mask);
  // fd no longer names a published socket.
  void clear(int fd) { write(fd, 0); }

 private:
  ReadyPage(int fd, uint8_t *base) : fd_(fd), base_(base) {}
  void write(int fd, uint32_t word);

  int fd_;
  uint8_t *base_;
};

}  // namespace stackd

#endif
