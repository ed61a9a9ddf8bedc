#pragma once
// The script tests' manifest: the process event the scan actor reads, the
// scan event it throws and the content actor's events, with the field types
// of the sensor's configuration.

namespace qv::testing {

inline constexpr const char *kScriptSource = R"(module "sarnel-sensor" version "" kind 1 flags 0 {
        class 0x3F9 class 0x472
    }
    field 2    ContextProcessId   type 1      wire 0
    field 5    MarkValue          type 3      wire 0
    field 6    ProcessUpid        type 1      wire 0
    field 13   ImageFileName      type 0x2006 wire 2
    field 14   CommandLine        type 0x2006 wire 2
    field 15   FileName           type 0x2006 wire 2
    field 44   RawProcessId       type 1      wire 0
    field 46   SenderSha256       type 0x400F wire 2
    field 114  ChangeTime         type 1      wire 0
    field 292  RealGroupId        type 3      wire 0
    field 295  RealUserId         type 3      wire 0
    field 640  DeviceId           type 3      wire 0
    field 893  ScriptContent      type 0x2006 wire 2
    field 894  ScriptSourceKind   type 3      wire 0
    field 896  ScriptFileName     type 0x2006 wire 2
    field 897  ScriptFileSize     type 1      wire 0
    field 1020 ScriptSha256       type 0x400F wire 2
    field 1444 ScriptCacheStatus  type 3      wire 0
    field 1570 RawCommandLine     type 0x400F wire 2
    field 1754 ContainerId        type 0x400F wire 2
    field 2157 Inode              type 1      wire 0
    field 2448 RawImageFileName   type 0x400F wire 2
    field 2858 CurrentDirectory   type 0x2006 wire 2
    field 4098 MountCounter       type 3      wire 0
    field 4135 MountNamespace     type 1      wire 0
    field 4674 FsMagic            type 1      wire 0
    field 5150 RootDirectory      type 0x2006 wire 2
    field 5558 ScriptMarkZero     type 3      wire 0
    field 6688 ChangeTimeNs       type 1      wire 0
    field 6886 ScriptInvalidUtf8  type 12     wire 0
    field 6939 ScriptConvertedText type 0x2006 wire 2
    event 0x3A000001 ProcessExecuted {
        ProcessUpid RawProcessId ImageFileName optional CommandLine optional RawCommandLine optional
        CurrentDirectory optional ScriptFileName optional RootDirectory optional RawImageFileName optional
        RealUserId optional RealGroupId optional MountCounter optional MountNamespace optional FsMagic optional
    }
    event 0x330006CE ScriptScan {
        ContextProcessId optional RawImageFileName ImageFileName optional CommandLine optional FileName
        MountCounter optional MountNamespace RawProcessId FsMagic optional RealUserId RealGroupId ScriptSourceKind
    }
    event 0x3280051A ScriptControlScanInfo {
        ScriptFileName ScriptContent optional ScriptFileSize ScriptSha256 ContextProcessId optional
        ContainerId optional ScriptSourceKind ScriptInvalidUtf8 optional
    }
    event 0x32800C0D ScriptContentReport {
        ContextProcessId optional ImageFileName optional CommandLine optional ScriptFileName ScriptContent optional
        ScriptSha256 ChangeTime ChangeTimeNs DeviceId Inode ScriptCacheStatus ScriptMarkZero
        ScriptInvalidUtf8 optional ScriptConvertedText optional ScriptSourceKind
    }
    event 0x30000395 ScriptCapture { ScriptFileName optional ScriptContent optional }
    event 0x33000345 ScriptCaptureCopy { ScriptFileName optional ScriptContent optional }
    event 0x30000946 ScriptMark { Inode ChangeTimeNs DeviceId MarkValue optional }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver none 0x3F9
    route ProcessExecuted { node never { no { now none } } }
)";

} // namespace qv::testing
