// The numbers of the language pack's texts: line n of a pack is text n. Every window and the
// recording core take their texts by these names, from this one table; the packs of every
// language keep the same numbers, so a value here never changes.
#pragma once

inline constexpr int kTextStart = 0;
inline constexpr int kTextStop = 1;
inline constexpr int kTextLanguage = 2;
inline constexpr int kTextConfig = 3;
inline constexpr int kTextRecordPlan = 4;
inline constexpr int kTextRecordSearch = 5;
inline constexpr int kTextAbout = 6;
inline constexpr int kTextExit = 7;
// "No.", then the device list's "IP Address", "Port", "Channel" and "Record State": 8 to 12.
inline constexpr int kTextNumber = 8;
inline constexpr int kTextIpAddress = 9;
inline constexpr int kTextPort = 10;
inline constexpr int kTextReady = 13;
inline constexpr int kTextRecording = 14;
inline constexpr int kTextIdleStatus = 15;
inline constexpr int kTextStopping = 16;
inline constexpr int kTextRecordingByPlan = 17;
inline constexpr int kTextCloseRecordFirst = 18;
inline constexpr int kTextDiskNotEnough = 19;
inline constexpr int kTextMinSpaceTooSmall = 20;
inline constexpr int kTextNoData = 21;
inline constexpr int kTextDeviceName = 22;
// Sunday to Saturday: 23 to 29.
inline constexpr int kTextSunday = 23;
inline constexpr int kTextToday = 30;
inline constexpr int kTextEveryday = 31;
inline constexpr int kTextSearch = 32;
inline constexpr int kTextSearching = 33;
inline constexpr int kTextPeriodEndBeforeStart = 34;
inline constexpr int kTextListFull = 35;
inline constexpr int kTextRecordStrategy = 37;
inline constexpr int kTextMinSpace = 38;
inline constexpr int kTextOverwrite = 39;
inline constexpr int kTextSwitchTime = 40;
inline constexpr int kTextFileFormat = 41;
inline constexpr int kTextDiskConfiguration = 42;
inline constexpr int kTextLocalDisks = 43;
inline constexpr int kTextAdd = 44;
inline constexpr int kTextDelete = 45;
inline constexpr int kTextRecordDisks = 46;
inline constexpr int kTextSave = 47;
inline constexpr int kTextCancel = 48;
inline constexpr int kTextRecordChannel = 49;
inline constexpr int kTextUserName = 50;
inline constexpr int kTextPassword = 51;
inline constexpr int kTextPeriodSet = 52;
inline constexpr int kTextWeek = 53;
inline constexpr int kTextApplyTo = 54;
// "Period 1  Start " to "Period 4  Start ": 55 to 58.
inline constexpr int kTextPeriodStart = 55;
inline constexpr int kTextEnd = 59;
inline constexpr int kTextBulkAdd = 60;
inline constexpr int kTextTime = 62;
inline constexpr int kTextOk = 65;
inline constexpr int kTextAboutNotice = 66;
inline constexpr int kTextServerTitle = 67;
inline constexpr int kTextVersion = 68;
inline constexpr int kTextDeviceNameEmpty = 69;
inline constexpr int kTextAddressWrong = 70;
inline constexpr int kTextPortEmpty = 71;
inline constexpr int kTextUserNameEmpty = 72;
inline constexpr int kTextOpenVideoFailed = 73;
inline constexpr int kTextConfigureDisk = 74;
inline constexpr int kTextCalibration = 75;
// "Open file failed!": also a channel whose recording disk refuses its file.
inline constexpr int kTextOpenFileFailed = 83;
inline constexpr int kTextDeleteChannel = 77;
inline constexpr int kTextAddPlan = 78;
inline constexpr int kTextAll = 90;
inline constexpr int kTextInverse = 91;
// "Modify device information": the device list's menu item and the modify dialog's title.
inline constexpr int kTextModifyDeviceInfo = 92;
inline constexpr int kTextNotChanged = 93;
inline constexpr int kTextAllType = 94;
inline constexpr int kTextDeviceLog = 95;
inline constexpr int kTextSystemLog = 96;
inline constexpr int kTextOperationLog = 97;
inline constexpr int kTextStartTime = 98;
inline constexpr int kTextEndTime = 99;
inline constexpr int kTextExport = 100;
inline constexpr int kTextAllDevice = 101;
inline constexpr int kTextLogType = 102;
inline constexpr int kTextDetails = 103;
// The event log viewer's words for the events: 104 to 119.
inline constexpr int kTextSystemExit = 104;
inline constexpr int kTextSystemStart = 105;
inline constexpr int kTextSearchDevices = 106;
inline constexpr int kTextDevice = 107;
inline constexpr int kTextChannel = 108;
inline constexpr int kTextPlayBack = 109;
inline constexpr int kTextDeleteDevice = 110;
// "Modify Device": the event of a changed plan in the event log viewer.
inline constexpr int kTextModifyDevice = 111;
inline constexpr int kTextViewVersion = 112;
inline constexpr int kTextLogSearch = 113;
inline constexpr int kTextExportLog = 114;
inline constexpr int kTextOpenVideoOk = 115;
inline constexpr int kTextCloseVideo = 116;
inline constexpr int kTextDiskFullOverwrite = 117;
inline constexpr int kTextConnected = 118;
inline constexpr int kTextDisconnected = 119;
inline constexpr int kTextFirstPage = 120;
inline constexpr int kTextLastPage = 121;
inline constexpr int kTextPrevPage = 122;
inline constexpr int kTextNextPage = 123;
inline constexpr int kTextModifySaved = 124;
inline constexpr int kTextUserNameRefused = 125;
inline constexpr int kTextIpRefused = 126;
inline constexpr int kTextDeviceNameRefused = 127;
inline constexpr int kTextConnectionError = 128;
inline constexpr int kTextAddEquipment = 130;
inline constexpr int kTextDeviceType = 131;
inline constexpr int kTextPortRange = 132;
inline constexpr int kTextOverwritePlans = 133;
inline constexpr int kTextDeleteOne = 141;
inline constexpr int kTextDeleteSelected = 142;
inline constexpr int kTextIpEmpty = 144;
inline constexpr int kTextStartup = 145;
inline constexpr int kTextAutoRecording = 146;
inline constexpr int kTextHelp = 147;
inline constexpr int kTextMasterStream = 148;
inline constexpr int kTextSubStream = 149;
inline constexpr int kTextStreamId = 150;
