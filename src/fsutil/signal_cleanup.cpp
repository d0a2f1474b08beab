#include "fsutil/signal_cleanup.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "fsutil/folder_calls.h"
#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace {

// Fixed buffers, so that a handler never reads memory that is being freed. A block of slots is
// never freed once made; when every slot is taken, a further block is linked after the last one,
// and a handler that runs meanwhile sees either the old chain or the new one, both whole.
constexpr int slots_per_block = 1024;
constexpr std::size_t slot_path_size = 4096;
enum slot_state : int { slot_free = 0, slot_filling = 1, slot_file = 2, slot_folder = 3, slot_tree = 4 };

slot_state state_of(cleanup_kind kind) {
    switch (kind) {
        case cleanup_kind::file: return slot_file;
        case cleanup_kind::folder: return slot_folder;
        case cleanup_kind::tree: return slot_tree;
    }
    return slot_file;
}

struct slot_block {
    std::atomic<int> states[slots_per_block];  // zero, free, from the start
    char paths[slots_per_block][slot_path_size];  // pages touched only when used
    std::atomic<slot_block*> next{nullptr};
};

// The one piece of process-wide state of the exporter: a handler reaches nothing else.
slot_block first_block;

std::atomic<int>* take_slot(const std::string& path, slot_state kind) {
    for (slot_block* block = &first_block;;) {
        for (int i = 0; i < slots_per_block; ++i) {
            int expected = slot_free;
            if (!block->states[i].compare_exchange_strong(expected, slot_filling)) continue;
            std::memcpy(block->paths[i], path.c_str(), path.size() + 1);
            block->states[i].store(kind);
            return &block->states[i];
        }
        slot_block* next = block->next.load();
        if (next == nullptr) {
            auto* grown = new slot_block;
            if (block->next.compare_exchange_strong(next, grown)) {
                next = grown;
            } else {
                delete grown;  // another thread linked one first: `next` is that one
            }
        }
        block = next;
    }
}

template <typename Remove>
void remove_each(int state, Remove remove) {
    for (slot_block* block = &first_block; block != nullptr; block = block->next.load())
        for (int i = 0; i < slots_per_block; ++i)
            if (block->states[i].load() == state) remove(block->paths[i]);
}

}  // namespace

signal_cleanup_entry::signal_cleanup_entry(signal_cleanup_entry&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

signal_cleanup_entry& signal_cleanup_entry::operator=(signal_cleanup_entry&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

void signal_cleanup_entry::release() {
    if (state_ != nullptr) state_->store(slot_free);
    state_ = nullptr;
}

int register_for_signal_cleanup(const std::string& path, cleanup_kind kind, signal_cleanup_entry& out) {
    out.release();
    if (path.size() >= slot_path_size) return ENAMETOOLONG;
    out.state_ = take_slot(path, state_of(kind));
    return 0;
}

void remove_registered_now() {
    remove_each(slot_file, remove_file_now);
    // Before the folders: a tree may lie inside a registered folder.
    remove_each(slot_tree, remove_tree_in_handler);
    remove_each(slot_folder, remove_empty_folder_now);
}

}  // namespace folvane::fsutil
