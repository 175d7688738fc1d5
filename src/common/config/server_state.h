// The settings that a client changes for its own session with directives.
#pragma once

#include <string>
#include <string_view>

namespace pellar {

struct server_state_struct {
  int limit = 20;  // whatever max-hits-default says
  bool holdconnect = false;
  bool forward = false;
  std::string display = "DUMP";
};

void init_server_state();
void save_server_state();
void restore_server_state();

int get_hit_limit();
void set_hit_limit(int limit);

// The two flags take "ON" or "OFF"; anything else gives false and changes nothing.
bool get_holdconnect();
[[nodiscard]] bool set_holdconnect(std::string_view val);
bool get_forward();
[[nodiscard]] bool set_forward(std::string_view val);

const std::string& get_display();
void set_display(std::string_view name);

}  // namespace pellar
