#!/usr/bin/env python3
"""检查一个 Skill 目录是否满足加载规则。

用法: python quick_validate.py <skill目录>
通过时打印“校验通过”并以 0 退出；否则打印第一个问题并以 1 退出。
"""

import re
import sys
from pathlib import Path

TEXT_KEYS = ("name", "description", "license", "compatibility", "allowed-tools")


def split_frontmatter(text):
    """返回 (frontmatter 文本, 正文)；格式不对时抛出 ValueError。"""
    lines = text.replace("\r\n", "\n").split("\n")
    if not lines or lines[0].strip() != "---":
        raise ValueError("缺少 YAML frontmatter 起始标记 '---'")
    for i in range(1, len(lines)):
        if lines[i].strip() == "---":
            return "\n".join(lines[1:i]).strip(), "\n".join(lines[i + 1:])
    raise ValueError("缺少 YAML frontmatter 结束标记 '---'")


def load_yaml(text):
    """解析 frontmatter；有 PyYAML 时使用它（并拒绝重复的键），否则用简单解析。"""
    try:
        import yaml
    except ImportError:
        return load_simple(text)

    class UniqueKeyLoader(yaml.SafeLoader):
        pass

    def construct_mapping(loader, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = loader.construct_object(key_node, deep=deep)
            if key in seen:
                raise ValueError(f"键 '{key}' 出现了两次")
            seen.add(key)
        return loader.construct_mapping(node, deep)

    UniqueKeyLoader.add_constructor(
        yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, construct_mapping)
    return yaml.load(text, Loader=UniqueKeyLoader)


def unquote(value):
    value = value.strip()
    if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
        return value[1:-1]
    return value


def load_simple(text):
    """只支持 `键: 值` 行，以及 metadata 下缩进的 `键: 值` 行。"""
    result, nested = {}, None
    for raw in text.split("\n"):
        stripped = raw.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if ":" not in stripped:
            raise ValueError(f"无法解析的行: {raw!r}")
        key, value = stripped.split(":", 1)
        key, value = key.strip(), unquote(value)
        if raw[0] in " \t":
            if nested is None:
                raise ValueError(f"意外的缩进: {raw!r}")
            target = nested
        else:
            target, nested = result, None
        if key in target:
            raise ValueError(f"键 '{key}' 出现了两次")
        if target is result and value == "":
            nested = {}
            target[key] = nested if key == "metadata" else None
        else:
            target[key] = value
    return result


def validate_meta(meta, dir_name):
    if not isinstance(meta, dict):
        return "frontmatter 必须是键值映射"
    for key in ("name", "description"):
        if key not in meta:
            return f"缺少必需的键 '{key}'"
    for key in TEXT_KEYS:
        if key in meta and meta[key] is not None and not isinstance(meta[key], str):
            return f"'{key}' 必须是文本"
    metadata = meta.get("metadata")
    if metadata is not None:
        if not isinstance(metadata, dict) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in metadata.items()):
            return "'metadata' 必须是键和值都为文本的映射"

    name = meta.get("name") or ""
    if not 1 <= len(name.encode("utf-8")) <= 64:
        return "name 长度必须为 1-64"
    if name != dir_name:
        return f"name 必须与目录名一致: name='{name}' dir='{dir_name}'"
    if name.startswith("-") or name.endswith("-"):
        return "name 不能以 '-' 开头或结尾"
    previous = ""
    for ch in name:
        if not re.fullmatch(r"[a-z0-9-]", ch):
            return "name 只能包含小写字母、数字和 '-'"
        if ch == "-" and previous == "-":
            return "name 不能包含连续的 '--'"
        previous = ch

    description = (meta.get("description") or "").strip()
    if not 1 <= len(description.encode("utf-8")) <= 1024:
        return "description 长度必须为 1-1024"
    if "compatibility" in meta:
        compatibility = (meta.get("compatibility") or "").strip()
        if not 1 <= len(compatibility.encode("utf-8")) <= 500:
            return "compatibility 长度必须为 1-500"
    return None


def validate_skill(skill_dir):
    """返回 None 表示通过，否则返回问题描述。"""
    skill_dir = Path(skill_dir)
    skill_md = skill_dir / "SKILL.md"
    if not skill_md.is_file():
        return f"找不到 {skill_md}"
    try:
        text = skill_md.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        return f"读取 SKILL.md 失败: {e}"
    try:
        frontmatter, _ = split_frontmatter(text)
    except ValueError as e:
        return str(e)
    try:
        meta = load_yaml(frontmatter)
    except Exception as e:  # 解析器的各种错误都作为校验失败报告
        return f"YAML frontmatter 解析失败: {e}"
    return validate_meta(meta, skill_dir.resolve().name)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip())
        return 2
    problem = validate_skill(argv[1])
    if problem:
        print(f"校验失败: {problem}")
        return 1
    print("校验通过")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
