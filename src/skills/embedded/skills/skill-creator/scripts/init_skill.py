#!/usr/bin/env python3
"""新建一个 Skill 目录，包含模板 SKILL.md 以及 references/、assets/、scripts/。

用法: python init_skill.py <skill-name> --path <父目录>
例如: python init_skill.py pdf-tools --path "%LOCALAPPDATA%/juvo/skills"
"""

import argparse
import os
import re
import sys
from pathlib import Path

NAME_PATTERN = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")

TEMPLATE = """---
name: {name}
description: TODO 一两句话说明这个 Skill 做什么、在什么情况下使用（包含用户可能提到的关键词）。
---

# {title}

## 何时使用
TODO 列出适用的任务和不适用的情况。

## 步骤
1. TODO 第一步（写出具体的工具、命令和判断条件）。
2. TODO 第二步。
3. 完成后验证结果，并把结果告诉用户。

## 注意事项
- TODO 常见错误及处理办法。
- 删除、覆盖、付款、发送消息等操作前先征得用户同意。

## 参考资料
- 需要更多细节时读取 `references/` 下的文件（路径相对于本文件所在目录）。
"""


def main():
    parser = argparse.ArgumentParser(description="新建 Skill 目录")
    parser.add_argument("name", help="Skill 名称：小写字母、数字和 '-'，最长 64 字节")
    parser.add_argument("--path", required=True, help="要在其中创建 Skill 目录的父目录")
    args = parser.parse_args()

    name = args.name
    if len(name.encode("utf-8")) > 64 or not NAME_PATTERN.match(name):
        print("名称无效：只能包含小写字母、数字和 '-'，不能以 '-' 开头或结尾，"
              "不能有连续的 '--'，最长 64 字节")
        return 1

    parent = Path(os.path.expandvars(args.path)).expanduser()
    skill_dir = parent / name
    if skill_dir.exists():
        print(f"目录已存在：{skill_dir}")
        return 1

    for sub in ("references", "assets", "scripts"):
        (skill_dir / sub).mkdir(parents=True)
    title = " ".join(part.capitalize() for part in name.split("-"))
    (skill_dir / "SKILL.md").write_text(TEMPLATE.format(name=name, title=title), encoding="utf-8")

    print(f"已创建 Skill：{skill_dir}")
    print("下一步：编辑 SKILL.md，替换所有 TODO，然后运行 quick_validate.py 校验。")
    return 0


if __name__ == "__main__":
    sys.exit(main())
