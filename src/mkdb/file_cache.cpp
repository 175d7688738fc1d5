#include "mkdb/file_cache.h"

namespace pellar {

class_files::class_files(const class_struct& klass, master_list list)
    : list_(master_file_path(klass, MFL_READ), std::move(list.source)) {
  if (list_.is_open()) list_status_ = get_fd_status(list_.get());
  list_.rest();
  for (const auto& entry : list.entries) {
    if (entry.lock) continue;
    if (entry.type == MKDB_DATA_FILE) {
      data_files_.try_emplace(entry.file_no, entry.filename);
    } else {
      index_files_.emplace_back(entry);
    }
  }
}

cached_fd* class_files::data_file(int file_no) {
  const auto found = data_files_.find(file_no);
  return found == data_files_.end() ? nullptr : &found->second;
}

bool class_files::list_was_replaced() const {
  const auto now = get_path_status(list_.path());
  if (!now || !list_status_) return now.has_value() != list_status_.has_value();
  return !is_same_file(*now, *list_status_) || now->st_size != list_status_->st_size ||
         now->st_mtim.tv_sec != list_status_->st_mtim.tv_sec ||
         now->st_mtim.tv_nsec != list_status_->st_mtim.tv_nsec;
}

std::shared_ptr<class_files> file_cache::files_of(const class_struct& klass) {
  entry& cached = classes_[&klass];
  if (cached.files && cached.checked_in != request_ && !cached.files->is_reusable()) {
    cached.files.reset();
  }
  cached.checked_in = request_;
  if (!cached.files) {
    if (auto list = get_file_list(klass)) {
      cached.files = std::make_shared<class_files>(klass, std::move(*list));
    }
  }
  return cached.files;
}

}  // namespace pellar
