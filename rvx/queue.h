// A FIFO of bytes: the receive buffer and transmit queue of descriptor ports and
// each direction of a virtual cable.
//
// Bytes live in one vector from `head_` to its end, so the waiting bytes are
// always contiguous (one write() or memcpy takes them all). Taking from the
// front only moves `head_`; the consumed prefix is dropped when it is at least
// half the vector, so a push costs amortised O(length pushed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rvx {

class ByteQueue {
  public:
    size_t size() const { return data_.size() - head_; }
    bool empty() const { return head_ == data_.size(); }
    const uint8_t *front() const { return data_.data() + head_; }

    void push(const uint8_t *bytes, size_t n) {
        if (n == 0) return;
        if (head_ > 0 && head_ >= data_.size() / 2) compact();
        data_.insert(data_.end(), bytes, bytes + n);
    }

    void push(uint8_t byte) { push(&byte, 1); }

    // Copies up to n bytes from the front into out and removes them; returns how many.
    size_t take(uint8_t *out, size_t n) {
        if (n > size()) n = size();
        if (n > 0) std::memcpy(out, front(), n);
        pop(n);
        return n;
    }

    // Removes n <= size() bytes from the front.
    void pop(size_t n) {
        head_ += n;
        if (head_ >= data_.size()) clear();
    }

    // Keeps the first n <= size() bytes and drops the rest (the newest).
    void truncate(size_t n) { data_.resize(head_ + n); }

    // Empties the queue; a large buffer left by a burst is given back.
    void clear() {
        data_.clear();
        head_ = 0;
        if (data_.capacity() > kKeepCapacity) std::vector<uint8_t>().swap(data_);
    }

  private:
    static constexpr size_t kKeepCapacity = 256 * 1024;

    void compact() {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    std::vector<uint8_t> data_;
    size_t head_ = 0;
};

} // namespace rvx
