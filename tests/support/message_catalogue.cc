#include "tests/support/message_catalogue.h"

#include <stdint.h>

#include <algorithm>

#include "tests/support/temp_dir.h"

namespace kestrel::testing {

void write_message_catalogue(const std::string &path,
                             std::vector<std::pair<std::string, std::string>> entries) {
  // Sorted by identifier, as the lookup's binary search needs; no hash table.
  entries.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
  std::sort(entries.begin(), entries.end());
  const uint32_t n = static_cast<uint32_t>(entries.size());
  const uint32_t originals = 28, translations = originals + 8 * n;
  uint32_t text_at = translations + 8 * n;
  std::vector<uint32_t> words = {0x950412de, 0, n, originals, translations, 0, text_at};
  std::string texts;
  std::vector<uint32_t> translation_table;
  for (const auto &[id, text] : entries) {
    words.insert(words.end(), {static_cast<uint32_t>(id.size()), text_at});
    text_at += static_cast<uint32_t>(id.size()) + 1;
    texts += id + '\0';
  }
  for (const auto &[id, text] : entries) {
    translation_table.insert(translation_table.end(),
                             {static_cast<uint32_t>(text.size()), text_at});
    text_at += static_cast<uint32_t>(text.size()) + 1;
    texts += text + '\0';
  }
  words.insert(words.end(), translation_table.begin(), translation_table.end());
  std::string bytes(reinterpret_cast<const char *>(words.data()), words.size() * 4);
  write_file(path, bytes + texts);
}

}
