#include "tools/windows/shortcut_catalogue.h"

#include <array>
#include <utility>

namespace torvik::tools::windows {
namespace {

struct Row {
  const char* name;
  const char* keys;
  const char* description;
  ShortcutCategory category;
};

using C = ShortcutCategory;

// In the order they are filed.
constexpr std::array<Row, 67> kBuiltinRows{{
    {"copy", "ctrl+c", "复制选中内容", C::System},
    {"paste", "ctrl+v", "粘贴剪贴板内容", C::System},
    {"cut", "ctrl+x", "剪切选中内容", C::System},
    {"undo", "ctrl+z", "撤销上一步操作", C::System},
    {"redo", "ctrl+y", "重做操作", C::System},
    {"select_all", "ctrl+a", "全选内容", C::System},
    {"save", "ctrl+s", "保存文件", C::System},
    {"print", "ctrl+p", "打印文档", C::System},
    {"quit", "alt+f4", "关闭当前应用", C::System},
    {"find", "ctrl+f", "查找内容", C::Editing},
    {"replace", "ctrl+h", "查找替换", C::Editing},
    {"find_next", "f3", "查找下一个", C::Editing},
    {"find_prev", "shift+f3", "查找上一个", C::Editing},
    {"bold", "ctrl+b", "加粗文本", C::Editing},
    {"italic", "ctrl+i", "斜体文本", C::Editing},
    {"underline", "ctrl+u", "下划线文本", C::Editing},
    {"delete_word", "ctrl+delete", "删除右侧单词", C::Editing},
    {"backspace_word", "ctrl+backspace", "删除左侧单词", C::Editing},
    {"home", "home", "跳转到行首", C::Navigation},
    {"end", "end", "跳转到行尾", C::Navigation},
    {"page_up", "pageup", "向上翻页", C::Navigation},
    {"page_down", "pagedown", "向下翻页", C::Navigation},
    {"doc_start", "ctrl+home", "跳转到文档开头", C::Navigation},
    {"doc_end", "ctrl+end", "跳转到文档结尾", C::Navigation},
    {"word_left", "ctrl+left", "向左跳过单词", C::Navigation},
    {"word_right", "ctrl+right", "向右跳过单词", C::Navigation},
    {"new_tab", "ctrl+t", "新建标签页", C::Browser},
    {"close_tab", "ctrl+w", "关闭标签页", C::Browser},
    {"reopen_tab", "ctrl+shift+t", "重新打开标签页", C::Browser},
    {"refresh", "f5", "刷新页面", C::Browser},
    {"hard_refresh", "ctrl+f5", "强制刷新", C::Browser},
    {"bookmark", "ctrl+d", "添加书签", C::Browser},
    {"incognito", "ctrl+shift+n", "无痕浏览", C::Browser},
    {"dev_tools", "f12", "开发者工具", C::Browser},
    {"comment", "ctrl+/", "注释/取消注释", C::Developer},
    {"format", "shift+alt+f", "格式化代码", C::Developer},
    {"go_to_line", "ctrl+g", "跳转到行", C::Developer},
    {"quick_open", "ctrl+p", "快速打开文件", C::Developer},
    {"command_palette", "ctrl+shift+p", "命令面板", C::Developer},
    {"toggle_terminal", "ctrl+`", "切换终端", C::Developer},
    {"multi_cursor", "ctrl+alt+down", "多光标编辑", C::Developer},
    {"play_pause", "media_play_pause", "播放/暂停", C::Media},
    {"next_track", "media_next_track", "下一曲", C::Media},
    {"prev_track", "media_prev_track", "上一曲", C::Media},
    {"volume_up", "volume_up", "音量增加", C::Media},
    {"volume_down", "volume_down", "音量减少", C::Media},
    {"mute", "volume_mute", "静音/取消静音", C::Media},
    {"win_menu", "win", "打开开始菜单", C::Windows},
    {"run_dialog", "win+r", "运行对话框", C::Windows},
    {"task_manager", "ctrl+shift+esc", "任务管理器", C::Windows},
    {"desktop", "win+d", "显示桌面", C::Windows},
    {"lock_screen", "win+l", "锁定屏幕", C::Windows},
    {"screenshot", "win+shift+s", "屏幕截图", C::Windows},
    {"window_left", "win+left", "窗口靠左", C::Windows},
    {"window_right", "win+right", "窗口靠右", C::Windows},
    {"minimize_all", "win+m", "最小化所有窗口", C::Windows},
    {"new_doc", "ctrl+n", "新建文档", C::Office},
    {"open_doc", "ctrl+o", "打开文档", C::Office},
    {"save_as", "f12", "另存为", C::Office},
    {"spell_check", "f7", "拼写检查", C::Office},
    {"thesaurus", "shift+f7", "同义词词典", C::Office},
    {"emoji_picker", "win+.", "表情符号选择器", C::System},
    {"clipboard_history", "win+v", "剪贴板历史", C::System},
    {"virtual_desktop", "win+tab", "虚拟桌面", C::Windows},
    {"action_center", "win+a", "操作中心", C::Windows},
    {"settings", "win+i", "设置", C::Windows},
    {"file_explorer", "win+e", "文件资源管理器", C::Windows},
}};

ShortcutDefinition app_definition(const char* name, const char* keys, const char* description, C category,
                                  const char* application, std::uint32_t pre_delay_ms) {
  return ShortcutDefinition{name, description, keys, std::string(application), pre_delay_ms, 1, category};
}

}  // namespace

std::string_view to_string(ShortcutCategory category) {
  switch (category) {
    case C::System:
      return "System";
    case C::Editing:
      return "Editing";
    case C::Navigation:
      return "Navigation";
    case C::Browser:
      return "Browser";
    case C::Developer:
      return "Developer";
    case C::Media:
      return "Media";
    case C::Windows:
      return "Windows";
    case C::Office:
      return "Office";
    case C::Custom:
      return "Custom";
  }
  return "Custom";
}

void ShortcutCatalogue::add_shortcut(std::string name, std::string keys, std::string description,
                                     ShortcutCategory category, std::optional<std::string> application) {
  ShortcutDefinition definition{
      name, std::move(description), std::move(keys), std::move(application), 100, 1, category};
  shortcuts.insert_or_assign(std::move(name), std::move(definition));
}

void ShortcutCatalogue::add_shortcut_sequence(std::string name, std::string description,
                                              std::vector<std::string> steps,
                                              std::vector<std::uint32_t> delays_ms) {
  ShortcutSequence sequence{name, std::move(steps), std::move(delays_ms), std::move(description)};
  sequences.insert_or_assign(std::move(name), std::move(sequence));
}

ShortcutCatalogue default_shortcut_catalogue() {
  ShortcutCatalogue catalogue;
  for (const Row& row : kBuiltinRows)
    catalogue.add_shortcut(row.name, row.keys, row.description, row.category);

  catalogue.add_shortcut_sequence("select_copy_paste", "选择全部内容并复制粘贴",
                                  {"select_all", "copy", "paste"}, {200, 200, 200});
  catalogue.add_shortcut_sequence("find_replace_all", "打开查找替换并全部替换", {"replace"}, {500});
  catalogue.add_shortcut_sequence("save_format_test", "保存-格式化-测试序列", {"save", "format"},
                                  {200, 1000});
  catalogue.add_shortcut_sequence("new_tab_incognito", "新建普通和无痕标签页", {"new_tab", "incognito"},
                                  {300, 300});
  // The middle step is a key text, not a shortcut name: it is reported as
  // not found while the other two run.
  catalogue.add_shortcut_sequence("tile_windows", "平铺窗口布局", {"window_left", "win+tab", "window_right"},
                                  {500, 1000, 500});

  catalogue.app_shortcuts["chrome"] = {
      app_definition("chrome_history", "ctrl+h", "Chrome历史记录", C::Browser, "chrome", 100),
      app_definition("chrome_downloads", "ctrl+j", "Chrome下载页面", C::Browser, "chrome", 100),
  };
  catalogue.app_shortcuts["vscode"] = {
      app_definition("vscode_sidebar", "ctrl+b", "VSCode侧边栏切换", C::Developer, "code", 100),
      app_definition("vscode_integrated_terminal", "ctrl+shift+`", "VSCode集成终端", C::Developer, "code",
                     100),
  };
  catalogue.app_shortcuts["notepad"] = {
      app_definition("notepad_font", "alt+o", "记事本字体设置", C::Editing, "notepad", 200),
  };
  return catalogue;
}

}  // namespace torvik::tools::windows
