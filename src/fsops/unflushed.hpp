#pragma once
// The files a copy loop wrote and has not flushed to the device yet. Shared by the files of
// fsops only.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "fsops/file_bytes.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

// A file written whose bytes may still be in memory only.
struct Written {
  util::Fd fd;
  Copied copied;
};

// Files written since the last flush of the stick. One flush of the file system serves them
// all; each file's own descriptor then reports whether its writeback failed (the kernel keeps
// that error per open file), so every failure is still told by its file. A full batch is
// flushed on a thread of its own while the next one is written, so that the device works
// while files are made; at most two batches are held.
class Unflushed {
 public:
  // A batch this large is flushed before more is written: the bytes the device owes stay
  // bounded, and so do the descriptors held (two batches, a quarter of what the process may
  // open).
  static constexpr std::size_t kMaxFiles = 2048;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{256} << 20;
  // A file this large is started on the device at once, so that the flush waits for less.
  static constexpr std::uint64_t kEarlyWriteBytes = std::uint64_t{8} << 20;

  Unflushed();
  Unflushed(const Unflushed&) = delete;
  Unflushed& operator=(const Unflushed&) = delete;
  ~Unflushed() {
    if (behind_.valid()) behind_.wait();
  }

  void add(std::size_t index, Written w);
  bool full() const { return files_.size() >= max_files_ || bytes_ >= kMaxBytes; }

  // Settles the batch flushed behind, then starts flushing this one behind (at once where no
  // thread can be had). `done(index, copied)` for each file that is on the device,
  // `failed(index, error)` for each one that is not, always on the calling thread.
  template <class Done, class Failed>
  void flush_behind(const Done& done, const Failed& failed) {
    settle(done, failed);
    if (files_.empty()) return;
    auto batch = std::make_shared<std::vector<Entry>>(std::move(files_));
    files_.clear();
    bytes_ = 0;
    try {
      behind_ = std::async(std::launch::async, [batch] { return flush_batch(*batch); });
    } catch (const std::system_error&) {
      apply(flush_batch(*batch), done, failed);
    }
  }

  // Flushes everything written to the device and closes every file.
  template <class Done, class Failed>
  void flush(const Done& done, const Failed& failed) {
    settle(done, failed);
    if (files_.empty()) return;
    apply(flush_batch(files_), done, failed);
    files_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    std::size_t index;
    Written written;
  };
  struct Outcome {
    std::size_t index;
    Copied copied;
    IoError ec;
  };

  static std::vector<Outcome> flush_batch(std::vector<Entry>& files);

  template <class Done, class Failed>
  static void apply(std::vector<Outcome> outcomes, const Done& done, const Failed& failed) {
    for (Outcome& o : outcomes) {
      if (o.ec) {
        failed(o.index, o.ec);
      } else {
        done(o.index, std::move(o.copied));
      }
    }
  }

  template <class Done, class Failed>
  void settle(const Done& done, const Failed& failed) {
    if (behind_.valid()) apply(behind_.get(), done, failed);
  }

  std::vector<Entry> files_;
  std::uint64_t bytes_ = 0;
  std::size_t max_files_ = kMaxFiles;
  std::future<std::vector<Outcome>> behind_;
};

}  // namespace korvendal::fsops
