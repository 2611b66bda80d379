-- The server database as delivered: four tables, their indexes, the triggers that give plan rows
-- the key of their device, and the one row of recording settings. The server never changes the
-- schema; an outside client edits DeviceInfo and Schedule in the same file.

PRAGMA foreign_keys = OFF;
BEGIN;

CREATE TABLE DeviceInfo (
    DevID INTEGER PRIMARY KEY AUTOINCREMENT,
    DevName TEXT,
    IPAddr TEXT,
    Port INTEGER,
    ChNum INTEGER,
    UserName TEXT,
    Password TEXT,
    DevType INTEGER
);

-- 28 rows per device channel: one per weekday (0 = Sunday) and period (0 to 3).
CREATE TABLE Schedule (
    DevID INTEGER,
    IPAddr TEXT,
    Channel INTEGER,
    TimeIndex INTEGER,
    State INTEGER,
    Week INTEGER,
    StartHour INTEGER,
    StartMin INTEGER,
    StartSec INTEGER,
    EndHour INTEGER,
    EndMin INTEGER,
    EndSec INTEGER
);
CREATE INDEX Schedule_DevID_Channel ON Schedule (DevID, Channel);
CREATE INDEX Schedule_IPAddr_Channel ON Schedule (IPAddr, Channel);

-- At most 51200 events; Log_Time is "YYYY/MM/DD hh:mm:ss" local time, so text order is time
-- order and the index finds the oldest row at once.
CREATE TABLE LogInfo (
    Log_Time TEXT,
    Log_Major_Type INTEGER,
    Log_Minor_Type INTEGER,
    IPAddr TEXT,
    Channel INTEGER,
    Log_Content TEXT
);
CREATE INDEX LogInfo_Log_Time ON LogInfo (Log_Time);

CREATE TABLE VideoConfig (
    IsOver INTEGER,
    remainMinSpace INTEGER,
    switchDiskTime INTEGER,
    nFileType INTEGER,
    nTimeCalibration INTEGER,
    IsAutoRun INTEGER,
    IsAutoRecord INTEGER,
    nStreamType INTEGER
);
-- Automatic recording is on: a server that runs as a service, with nobody at its window, records
-- as soon as it has a device and a recording disk (the install chooses drive D).
INSERT INTO VideoConfig VALUES (1, 1024, 0, 0, 0, 0, 1, 0);

-- Plan rows are written without the device key (the server's plan dialog and the outside
-- client may write the plan before or after the device); whichever of the two rows comes
-- second links them by IPAddr.
CREATE TRIGGER Schedule_takes_DevID AFTER INSERT ON Schedule
WHEN NEW.DevID IS NULL OR NEW.DevID = 0
BEGIN
    UPDATE Schedule
       SET DevID = (SELECT DevID FROM DeviceInfo WHERE IPAddr = NEW.IPAddr ORDER BY DevID LIMIT 1)
     WHERE rowid = NEW.rowid
       AND EXISTS (SELECT 1 FROM DeviceInfo WHERE IPAddr = NEW.IPAddr);
END;

CREATE TRIGGER DeviceInfo_gives_DevID AFTER INSERT ON DeviceInfo
BEGIN
    UPDATE Schedule
       SET DevID = NEW.DevID
     WHERE IPAddr = NEW.IPAddr AND (DevID IS NULL OR DevID = 0);
END;

COMMIT;
