#include "stack/ready_page.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/mts/log.h"
#include "tcp_clt/protocol.h"

namespace stackd {

using namespace tcp_proto;

std::unique_ptr<ReadyPage> ReadyPage::make() {
  int fd = memfd_create(kReadyMemfdName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    mts::logf(mts::kLogWarn, "readiness page: memfd: %s", strerror(errno));
    return nullptr;
  }
  void *base = MAP_FAILED;
  if (ftruncate(fd, kReadyPageSize) == 0)
    base = mmap(nullptr, kReadyPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The process holds the descriptor: it must neither shrink the file under
  // this mapping (stackd would fault writing it) nor write the entries.
  // F_SEAL_FUTURE_WRITE leaves this mapping writable and refuses any other.
  if (base == MAP_FAILED ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    mts::logf(mts::kLogWarn, "readiness page: %s", strerror(errno));
    if (base != MAP_FAILED) munmap(base, kReadyPageSize);
    close(fd);
    return nullptr;
  }
  ReadyPageHead head = {};
  head.magic = kReadyPageMagic;
  head.entries = kFdLimit;
  memcpy(base, &head, sizeof head);
  return std::unique_ptr<ReadyPage>(new ReadyPage(fd, static_cast<uint8_t *>(base)));
}

ReadyPage::~ReadyPage() {
  munmap(base_, kReadyPageSize);
  close(fd_);
}

void ReadyPage::publish(int fd, uint32_t mask) { write(fd, (mask & 0xffffu) | kReadyKnown); }

void ReadyPage::write(int fd, uint32_t word) {
  if (fd < 0 || static_cast<size_t>(fd) >= kFdLimit) return;
  auto *e = reinterpret_cast<ReadyEntry *>(base_ + sizeof(ReadyPageHead)) + fd;
  uint32_t seq = __atomic_load_n(&e->seq, __ATOMIC_RELAXED);
  if (__atomic_load_n(&e->mask, __ATOMIC_RELAXED) == word && seq != 0 && (seq & 1) == 0) return;
  // Odd while the mask changes; readers that see it, or see it change,
  // take the entry for unknown.
  __atomic_store_n(&e->seq, seq + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  __atomic_store_n(&e->mask, word, __ATOMIC_RELAXED);
  uint32_t next = seq + 2;
  __atomic_store_n(&e->seq, next == 0 ? 2 : next, __ATOMIC_RELEASE);
}

}  // namespace stackd
