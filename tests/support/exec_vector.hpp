// An argument or environment vector as execve and posix_spawn take it: the
// texts it owns, then a pointer to each and a final null. Made before a
// fork, so that the child only makes system calls. Neither copied nor
// moved: the pointers lead into its own texts.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace banklift_test {

class ExecVector {
 public:
  explicit ExecVector(std::vector<std::string> texts) : texts_(std::move(texts)) {
    pointers_.reserve(texts_.size() + 1);
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ExecVector(const ExecVector&) = delete;
  ExecVector& operator=(const ExecVector&) = delete;

  char* const* data() const { return pointers_.data(); }
  const char* operator[](std::size_t index) const { return pointers_[index]; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

}  // namespace banklift_test
