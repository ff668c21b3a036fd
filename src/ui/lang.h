// The window's language: one process-wide flag (0 Chinese, anything else English) and the small
// functions through which every text of the window is chosen.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace ui {

// Written on the event task, read from any task.
extern std::atomic<int32_t> globalLang;

// The English text when the flag is not 0, else the Chinese one.
std::string T(std::string_view zh, std::string_view en);
// The same choice for a language read earlier (a sheet keeps the language it was opened in).
std::string TIn(int32_t lang, std::string_view zh, std::string_view en);
bool IsZH();
// Sets the flag from the system locale.
void InitLang();
void ToggleLang();
// The language button's caption: the mark of the other language.
std::string LangToggleLabel();

// 0 for a Chinese system locale, else 1.
int32_t detectSystemLang();
// 0 when the locale name begins with "zh" in any case, else 1.
int32_t langFromLocaleName(std::string_view name);

}  // namespace ui
