// A registered process whose registration's reply brings a readiness page
// that the test writes, at the raw offsets of the tests' table: the
// fixture of the tests of what the library answers from the page.
#ifndef TESTS_UNIT_PAGE_FIXTURE_H
#define TESTS_UNIT_PAGE_FIXTURE_H

#include <sys/mman.h>

#include "tests/unit/data_fixture.h"

namespace tcp_test {

class ReadyPageTest : public DataPathTest {
 protected:
  void SetUp() override {
    page_fd_ = memfd_create("test-ready-page", MFD_CLOEXEC);
    ASSERT_GE(page_fd_, 0);
    ASSERT_EQ(ftruncate(page_fd_, kReadyPageSize), 0);
    void *p = mmap(nullptr, kReadyPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, page_fd_, 0);
    ASSERT_NE(p, MAP_FAILED);
    page_ = static_cast<uint8_t *>(p);
    put(kAtPageMagic, kReadyPageMagic);
    put(kAtPageEntries, kFdLimit);
    for (const char *v : {"PTCPAUTO", "ZORN_COMPAT", "ZORN_LARGE_SOCKETS", "ZORN_TCP_PERF"}) unsetenv(v);
    stack_ = std::make_unique<FakeStack>();
    stack_->Next(kOpRegister, Answer::Ok().Length(kRegReplySize).PassFd(page_fd_));
    ASSERT_EQ(tcp_clt_init("unit"), 1);
    tcp::compat_mode = 0;
    stack_->ClearRequests();
  }
  void TearDown() override {
    munmap(page_, kReadyPageSize);
    close(page_fd_);
  }

  void put(size_t at, uint32_t v) { memcpy(page_ + at, &v, 4); }
  uint32_t get(size_t at) const {
    uint32_t v;
    memcpy(&v, page_ + at, 4);
    return v;
  }
  size_t entry(int fd) const { return kAtPageEntry0 + static_cast<size_t>(fd) * kPageEntry; }
  // The page shows fd with these poll bits.
  void Show(int fd, uint32_t bits) {
    uint32_t seq = get(entry(fd) + kAtPageSeq);
    put(entry(fd) + kAtPageMask, bits | kPageKnown);
    put(entry(fd) + kAtPageSeq, (seq | 1) + 1);
  }
  // Entries the page cannot tell about, in their several ways.
  void BeingWritten(int fd) { put(entry(fd) + kAtPageSeq, get(entry(fd) + kAtPageSeq) | 1); }
  void NotKnown(int fd, uint32_t bits) {
    Show(fd, 0);
    put(entry(fd) + kAtPageMask, bits);
  }

  int page_fd_ = -1;
  uint8_t *page_ = nullptr;
};

}  // namespace tcp_test

#endif
