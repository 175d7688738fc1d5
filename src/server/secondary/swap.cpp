#include "server/secondary/swap.h"

#include "common/base/log.h"
#include "mkdb/file_list_update.h"
#include "mkdb/index.h"

namespace pellar {
namespace {

class class_swap {
 public:
  explicit class_swap(class_replacement replacement)
      : klass_(replacement.klass), written_(std::move(replacement.files)) {}

  bool index(auth_area_struct& aa) {
    auto entered = index_files(*klass_, aa, written_, {.hold_lock_flag = true});
    if (entered) entered_ = std::move(*entered);
    return entered.has_value();
  }

  bool change_over() {
    auto update = file_list_update::begin(*klass_);
    if (!update) return false;
    const file_list before = update->entries();
    std::erase_if(update->entries(), [&](const file_struct& entry) { return !is_new(entry); });
    for (auto& entry : update->entries()) entry.lock = false;
    if (update->commit()) list_before_ = before;
    return list_before_.has_value();
  }

  void remove_old_files() {
    std::erase_if(*list_before_, [&](const file_struct& entry) { return is_new(entry); });
    unlink_file_list(*list_before_);
    // A file with nothing to index never stays in the list.
    std::erase_if(written_, [&](const file_struct& file) {
      return std::ranges::any_of(entered_, [&](auto& entry) { return has_same_name(entry, file); });
    });
    unlink_file_list(written_);
  }

  void undo() {
    if (list_before_) {
      auto update = file_list_update::begin(*klass_);
      if (update) update->entries() = *list_before_;
      // The new copy is whole, and stays if the old one cannot be brought back.
      if (!update || !update->commit()) return;
    }
    written_.insert(written_.end(), entered_.begin(), entered_.end());
    discard_files(*klass_, written_);
  }

 private:
  [[nodiscard]] bool is_new(const file_struct& entry) const {
    return find_file_by_id(entered_, entry.file_no, entry.type) != nullptr;
  }

  const class_struct* klass_;
  file_list written_;
  file_list entered_;
  std::optional<file_list> list_before_;  // once the class has changed over
};

}  // namespace

bool swap_in_data_files(auth_area_struct& aa, std::vector<class_replacement> classes,
                        const std::function<bool()>& put_in_place,
                        const std::function<void()>& take_back) {
  std::vector<class_swap> swaps(std::move_iterator(classes.begin()),
                                std::move_iterator(classes.end()));
  const bool indexed = std::ranges::all_of(swaps, [&](class_swap& swap) { return swap.index(aa); });
  const bool placed = indexed && (!put_in_place || put_in_place());
  if (placed && std::ranges::all_of(swaps, [](class_swap& swap) { return swap.change_over(); })) {
    for (auto& swap : swaps) swap.remove_old_files();
    return true;
  }
  if (indexed && take_back) take_back();
  for (auto& swap : swaps) swap.undo();
  return log_failure(SECONDARY, "could not store the records of '{}'; the earlier copy stays",
                     aa.name);
}

}  // namespace pellar
