#include "mkdb/file_cache.h"

#include <algorithm>

namespace pellar {

class_files::class_files(const class_struct& klass, master_list list, class_files* older)
    : klass_(&klass), version_(list.version) {
  index_files_.reserve(static_cast<std::size_t>(std::ranges::count_if(
      list.entries, [](const file_struct& entry) { return entry.type != MKDB_DATA_FILE; })));
  // After a change that this process made to the list that `older` holds, the files that stay
  // listed are the very ones it checked: only a newer list can replace a listed file.
  const bool is_own_successor =
      older != nullptr && list.replaced != 0 && list.replaced == older->version_;
  const auto carry_over = [&](auto& kept) {
    kept.belong_to(&open_files_);
    if (!is_own_successor) kept.doubt();
  };
  std::unordered_map<int, index_reader*> known;
  if (older != nullptr) {
    known.reserve(older->index_files_.size());
    for (auto& reader : older->index_files_) known.try_emplace(reader.file_no(), &reader);
  }
  for (const auto& entry : list.entries) {
    if (entry.lock) continue;
    if (entry.type == MKDB_DATA_FILE) {
      cached_fd* const held = older == nullptr ? nullptr : older->data_file(entry.file_no);
      if (held != nullptr && held->path() == entry.filename) {
        carry_over(data_files_.try_emplace(entry.file_no, std::move(*held)).first->second);
      } else {
        data_files_.try_emplace(entry.file_no, entry.filename)
            .first->second.belong_to(&open_files_);
      }
    } else if (const auto found = known.find(entry.file_no);
               found != known.end() && found->second->is_listed_as(entry)) {
      index_files_.push_back(std::move(*found->second));
      carry_over(index_files_.back());
      known.erase(found);
    } else {
      index_files_.emplace_back(entry).belong_to(&open_files_);
    }
  }
}

cached_fd* class_files::data_file(int file_no) {
  const auto found = data_files_.find(file_no);
  return found == data_files_.end() ? nullptr : &found->second;
}

bool class_files::read_ahead(std::chrono::steady_clock::time_point until) {
  for (; read_ahead_ < index_files_.size(); ++read_ahead_) {
    if (std::chrono::steady_clock::now() >= until) return false;
    index_files_[read_ahead_].read_ahead();
    if (index_files_[read_ahead_].is_young()) young_.push_back(read_ahead_);
  }
  // A young file's reading vouches for it only while its descriptor is held, which the budget may
  // not allow.
  std::erase_if(young_, [&](std::size_t at) {
    index_reader& file = index_files_[at];
    if (!file.is_young()) return true;
    if (!file.could_settle() || std::chrono::steady_clock::now() >= until) return false;
    file.doubt();
    file.read_ahead();
    return !file.is_young();
  });
  return true;
}

void class_files::let_go_of_replaced() {
  for (auto& [file_no, file] : data_files_) {
    if (file.is_open() && !file.is_still_named()) file.close();
  }
  for (auto& index : index_files_) index.close_if_replaced();
}

void file_cache::let_go_of_replaced() {
  std::erase_if(holding_, [&](const class_struct* klass) {
    const auto& files = classes_[klass].files;
    if (!files || (!files->holds_descriptors() && !holds_file_list(*klass))) return true;
    // A list that this process wrote itself replaced no file that it held.
    if (!files->is_reusable() && !is_own_successor(*klass, files->version())) {
      files->let_go_of_replaced();
    }
    return false;
  });
}

void file_cache::drop(const class_struct& klass) {
  holding_.erase(&klass);
  if (classes_.erase(&klass) != 0) forget_file_list(klass);
}

std::shared_ptr<class_files> file_cache::files_of(const class_struct& klass) {
  entry& cached = classes_[&klass];
  holding_.insert(&klass);
  std::shared_ptr<class_files> older;
  if (cached.files && cached.checked_in != request_ && !cached.files->is_reusable()) {
    older = std::move(cached.files);
  }
  cached.checked_in = request_;
  if (!cached.files) {
    if (auto list = get_file_list(klass)) {
      // A search that is still going on keeps its files as they are.
      class_files* const donor = older.use_count() == 1 ? older.get() : nullptr;
      cached.files = std::make_shared<class_files>(klass, std::move(*list), donor);
    }
  }
  return cached.files;
}

}  // namespace pellar
