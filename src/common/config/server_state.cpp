#include "common/config/server_state.h"

#include "common/base/text.h"

namespace pellar {
namespace {

server_state_struct server_state_data;
server_state_struct saved_state;

bool set_flag(bool& flag, std::string_view val) {
  if (!is_one_of(val, {"ON", "OFF"})) return false;
  flag = iequals(val, "ON");
  return true;
}

}  // namespace

void init_server_state() { server_state_data = {}; }
void save_server_state() { saved_state = server_state_data; }
void restore_server_state() { server_state_data = saved_state; }

int get_hit_limit() { return server_state_data.limit; }
void set_hit_limit(int limit) { server_state_data.limit = limit; }

bool get_holdconnect() { return server_state_data.holdconnect; }
bool set_holdconnect(std::string_view val) { return set_flag(server_state_data.holdconnect, val); }
bool get_forward() { return server_state_data.forward; }
bool set_forward(std::string_view val) { return set_flag(server_state_data.forward, val); }

const std::string& get_display() { return server_state_data.display; }
void set_display(std::string_view name) { server_state_data.display = name; }

}  // namespace pellar
