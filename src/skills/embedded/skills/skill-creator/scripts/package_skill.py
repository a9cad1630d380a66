#!/usr/bin/env python3
"""校验并打包一个 Skill 目录为 <skill-name>.skill（zip 格式）。

用法: python package_skill.py <skill目录> [输出目录]
输出目录默认为当前目录。压缩包内以 Skill 目录名为顶层目录；
内置标记 .juvo_builtin、__pycache__ 和 *.pyc 不会被打包。
"""

import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from quick_validate import validate_skill  # noqa: E402

SKIPPED_NAMES = {".juvo_builtin", "__pycache__", ".DS_Store"}


def should_skip(path):
    return any(part in SKIPPED_NAMES for part in path.parts) or path.suffix == ".pyc"


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip())
        return 2
    skill_dir = Path(argv[1]).resolve()
    out_dir = Path(argv[2]).resolve() if len(argv) == 3 else Path.cwd()

    problem = validate_skill(skill_dir)
    if problem:
        print(f"校验失败，未打包: {problem}")
        return 1

    out_dir.mkdir(parents=True, exist_ok=True)
    archive = out_dir / f"{skill_dir.name}.skill"
    count = 0
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zf:
        for path in sorted(skill_dir.rglob("*")):
            relative = path.relative_to(skill_dir)
            if path.is_symlink() or not path.is_file() or should_skip(relative):
                continue
            zf.write(path, Path(skill_dir.name) / relative)
            count += 1
    print(f"已打包 {count} 个文件：{archive}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
