ZyrPatchIndex 2
TargetVersion 2.0.1.6200
PatchVersion Zyrhold Patch 2.0.1
FileVersionEqualTo "$(InstallPath)\Zyrhold.app" 2.0.0.6120 255.255.255.65535
ProductCode Zyr
Language enUS
SetLauncher "$(InstallPath)\Zyrhold.app"
