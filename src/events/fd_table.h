// A table of records keyed by descriptor number, for the epoll sets' interest
// lists: records live in slots that never move while they are used (so that
// a slot number can link records into a list), and an open-addressing index
// finds a descriptor's slot. Built on malloc alone: the library links no C++
// runtime.
#ifndef TCP_EVENTS_FD_TABLE_H
#define TCP_EVENTS_FD_TABLE_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace tcp {

// T has an int32_t fd, -1 while the slot is free. A table of zero bytes is
// an empty table (the epoll sets are made with calloc).
template <typename T>
class FdTable {
 public:
  constexpr FdTable() = default;
  FdTable(const FdTable &) = delete;
  FdTable &operator=(const FdTable &) = delete;

  uint32_t size() const { return live_; }
  // Slots in use are below this.
  uint32_t slots() const { return used_slots_; }
  T *at(int32_t slot) { return &items_[slot]; }

  // The slot of fd, or -1.
  int32_t find(int fd) const {
    if (cells_ == nullptr) return -1;
    for (uint32_t i = hash(fd);; i = (i + 1) & (cap_ - 1)) {
      if (cells_[i].fd == kEmpty) return -1;
      if (cells_[i].fd == fd) return cells_[i].slot;
    }
  }
  T *get(int fd) {
    int32_t s = find(fd);
    return s < 0 ? nullptr : &items_[s];
  }

  // A zeroed record for fd (which must not be there yet) in a slot of its
  // own; -1 when memory runs out.
  int32_t add(int fd) {
    if (!reserve()) return -1;
    int32_t s = free_head_ - 1;
    if (s >= 0) {
      free_head_ = next_free_[s];
    } else {
      s = static_cast<int32_t>(used_slots_++);
    }
    memset(&items_[s], 0, sizeof(T));
    items_[s].fd = fd;
    uint32_t i = hash(fd);
    while (cells_[i].fd >= 0) i = (i + 1) & (cap_ - 1);
    if (cells_[i].fd == kEmpty) filled_++;
    cells_[i] = {fd, s};
    live_++;
    return s;
  }

  void remove(int fd) {
    if (cells_ == nullptr) return;
    for (uint32_t i = hash(fd);; i = (i + 1) & (cap_ - 1)) {
      if (cells_[i].fd == kEmpty) return;
      if (cells_[i].fd != fd) continue;
      int32_t s = cells_[i].slot;
      cells_[i].fd = kGone;
      items_[s].fd = -1;
      next_free_[s] = free_head_;
      free_head_ = s + 1;
      live_--;
      return;
    }
  }

  // Frees everything; the table is empty and usable again.
  void clear() {
    free(items_);
    free(next_free_);
    free(cells_);
    items_ = nullptr;
    next_free_ = nullptr;
    cells_ = nullptr;
    item_cap_ = cap_ = used_slots_ = live_ = filled_ = 0;
    free_head_ = 0;
  }

 private:
  static constexpr int32_t kEmpty = -1;
  static constexpr int32_t kGone = -2;
  struct Cell {
    int32_t fd;
    int32_t slot;
  };

  uint32_t hash(int fd) const { return (static_cast<uint32_t>(fd) * 2654435761u) & (cap_ - 1); }

  // Room for one more record and one more index cell.
  bool reserve() {
    if (free_head_ == 0 && used_slots_ == item_cap_) {
      uint32_t n = item_cap_ == 0 ? 16 : item_cap_ * 2;
      T *items = static_cast<T *>(realloc(items_, sizeof(T) * n));
      if (items == nullptr) return false;
      items_ = items;
      int32_t *next = static_cast<int32_t *>(realloc(next_free_, sizeof(int32_t) * n));
      if (next == nullptr) return false;
      next_free_ = next;
      item_cap_ = n;
    }
    // At most half the cells filled (live or gone), so probes stay short
    // and always end.
    if ((filled_ + 1) * 2 <= cap_) return true;
    uint32_t n = cap_ == 0 ? 32 : ((live_ + 1) * 4 > cap_ ? cap_ * 2 : cap_);
    Cell *cells = static_cast<Cell *>(malloc(sizeof(Cell) * n));
    if (cells == nullptr) return false;
    for (uint32_t i = 0; i < n; i++) cells[i].fd = kEmpty;
    Cell *old = cells_;
    uint32_t old_cap = cap_;
    cells_ = cells;
    cap_ = n;
    filled_ = 0;
    for (uint32_t i = 0; i < old_cap; i++) {
      if (old[i].fd < 0) continue;
      uint32_t j = hash(old[i].fd);
      while (cells_[j].fd != kEmpty) j = (j + 1) & (cap_ - 1);
      cells_[j] = old[i];
      filled_++;
    }
    free(old);
    return true;
  }

  T *items_ = nullptr;
  int32_t *next_free_ = nullptr;  // per free slot: the next one plus one
  Cell *cells_ = nullptr;
  uint32_t item_cap_ = 0;
  uint32_t cap_ = 0;
  uint32_t used_slots_ = 0;
  uint32_t live_ = 0;
  uint32_t filled_ = 0;
  int32_t free_head_ = 0;  // the first free slot plus one; 0: none
};

}  // namespace tcp

#endif
