ClosedBetaHack
FixFonts
IgnoreBackupKrv
ComponentPatch
Test
BaseBuild 6120
installBuild 6200
Repairlist Repair\list.lst
PatchIndex 10
