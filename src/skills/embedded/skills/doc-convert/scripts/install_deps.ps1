<#
.SYNOPSIS
  安装文档转换所需的工具：pandoc，以及（可选）生成 PDF 用的 MiKTeX。

.DESCRIPTION
  已安装的工具会被跳过。安装通过 winget 完成；没有 winget 时给出说明并退出。
  结束时打印 pandoc 的完整路径，当前会话的 PATH 尚未刷新时可直接使用该路径。

.PARAMETER WithPdf
  同时安装 MiKTeX（提供 xelatex），用于输出 PDF。

.EXAMPLE
  powershell -ExecutionPolicy Bypass -File install_deps.ps1
  powershell -ExecutionPolicy Bypass -File install_deps.ps1 -WithPdf
#>
param(
    [switch]$WithPdf
)

$ErrorActionPreference = 'Stop'

function Update-SessionPath {
    $machine = [Environment]::GetEnvironmentVariable('Path', 'Machine')
    $user = [Environment]::GetEnvironmentVariable('Path', 'User')
    $env:Path = ($machine, $user | Where-Object { $_ }) -join ';'
}

function Test-Command([string]$Name) {
    return [bool](Get-Command $Name -ErrorAction SilentlyContinue)
}

function Install-Package([string]$Id, [string]$Label) {
    Write-Host "正在安装 $Label ($Id) ..."
    winget install --id $Id -e --silent --accept-package-agreements --accept-source-agreements
    if ($LASTEXITCODE -ne 0) {
        throw "安装 $Label 失败（winget 退出码 $LASTEXITCODE）"
    }
    Update-SessionPath
}

if (-not (Test-Command 'winget')) {
    Write-Error '未找到 winget。请先从 Microsoft Store 安装或更新“应用安装程序”(App Installer)，或从 https://pandoc.org/installing.html 手动安装 pandoc。'
    exit 1
}

if (Test-Command 'pandoc') {
    Write-Host 'pandoc 已安装，跳过。'
} else {
    Install-Package 'JohnMacFarlane.Pandoc' 'pandoc'
}

if ($WithPdf) {
    if (Test-Command 'xelatex') {
        Write-Host 'xelatex 已安装，跳过 MiKTeX。'
    } else {
        Install-Package 'MiKTeX.MiKTeX' 'MiKTeX'
        Write-Host '提示：MiKTeX 首次生成 PDF 时会按需下载宏包，可能需要几分钟。'
    }
}

$pandoc = Get-Command 'pandoc' -ErrorAction SilentlyContinue
if (-not $pandoc) {
    $candidate = Join-Path $env:LOCALAPPDATA 'Pandoc\pandoc.exe'
    if (Test-Path $candidate) { $pandoc = Get-Item $candidate }
}
if ($pandoc) {
    $path = if ($pandoc.Source) { $pandoc.Source } else { $pandoc.FullName }
    Write-Host "pandoc 路径: $path"
    & $path --version | Select-Object -First 1
    exit 0
}
Write-Error '安装已完成，但在当前会话中找不到 pandoc；请在新的终端中重试。'
exit 1
