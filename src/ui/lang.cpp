/*
 * Picks Chinese or English text by one atomic flag: InitLang sets it from the system locale,
 * ToggleLang flips it, and T reads it at each call, so strings already built keep their language.
 */
#include "src/ui/lang.h"

namespace ui {

std::atomic<int32_t> globalLang{0};

std::string T(std::string_view zh, std::string_view en) { return TIn(globalLang.load(), zh, en); }

std::string TIn(int32_t lang, std::string_view zh, std::string_view en) { return std::string(lang != 0 ? en : zh); }

bool IsZH() { return globalLang.load() == 0; }

void InitLang() { globalLang.store(detectSystemLang()); }

void ToggleLang() { globalLang.store(globalLang.load() != 0 ? 0 : 1); }

std::string LangToggleLabel() { return T("EN", "中"); }

int32_t langFromLocaleName(std::string_view name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test guards both index reads: "ZH_CN" gives 0, "z" gives 1.
  if (name.size() >= 2 && lower(name[0]) == 'z' && lower(name[1]) == 'h') return 0;
  return 1;
}

}  // namespace ui
