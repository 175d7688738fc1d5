#include "generator.h"

#include <fmt/core.h>

#include <filesystem>
#include <fstream>

#include "common/base/files.h"

namespace pellar::bench {
namespace {

std::string dotted(long host) {
  return fmt::format("10.{}.{}.{}", host >> 16, (host >> 8) & 255, host & 255);
}

// A word that can be pronounced, so that it has a phonetic key.
std::string word(unsigned long number) {
  constexpr std::string_view consonants = "bdfgklmnprstvz";
  constexpr std::string_view vowels = "aeiou";
  std::string text;
  for (int syllable = 0; syllable < 3; ++syllable, number /= 70) {
    text += {consonants[number % 14], vowels[number / 14 % 5]};
  }
  return text;
}

void replace_in(const std::string& path, std::string_view from, std::string_view to) {
  std::string text = read_file(path).value();
  std::ofstream(path) << text.replace(text.find(from), from.size(), to);
}

}  // namespace

std::string id_of(long n) { return fmt::format("NET-{}.{}", n, area_name); }
std::string address_in(long n) { return dotted(16 * n + n % 16); }

std::string record_lines(long n) {
  return fmt::format(
      "Class-Name:network\nAuth-Area:{}\nNetwork-Name:CUSTOMER-{}\nIP-Network:{}/28\n"
      "Org-Name:{} {} Ltd\nTech-Contact:C2.example.com\nUpdated:20260101000000000\n",
      area_name, n, dotted(16 * n), word(n * 7919), word(n * 104729 + 1));
}

void generate_site(const std::string& directory, long records) {
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  std::filesystem::copy(EXAMPLE_SITE, directory, std::filesystem::copy_options::recursive);
  replace_in(directory + "/pellard.auth_area", "198.51.100.0/24", area_name);

  std::ofstream networks(fmt::format("{}/{}/networks.txt", directory, network_dir));
  for (long n = 0; n < records; ++n) {
    networks << (n == 0 ? "" : "---\n") << "ID:" << id_of(n) << '\n' << record_lines(n);
  }
  std::ofstream referrals(fmt::format("{}/{}/../referral/referrals.txt", directory, network_dir));
  for (int n = 0; n < 256; ++n) {
    referrals << fmt::format("ID:REF-{0}.{1}\nReferred-Auth-Area:10.255.{0}.0/24\n", n, area_name)
              << "Referral:rwhois://rwhois.lab.example.com:4321\n---\n";
  }
}

}  // namespace pellar::bench
