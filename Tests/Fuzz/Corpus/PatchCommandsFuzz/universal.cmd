Universal
TargetVersion 0.0.0.0
ProductVersionLessThan Zyrhold.app 3.0.0.0 0xFF.0xFF.0xFF.0xFFFF
Component Tools
ComponentVersionEqualTo 1.0.0.0 255.255.255.255
