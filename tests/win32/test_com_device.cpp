// The COM device against a fake of the Win32 calls: what Wine cannot show (breaks, modem lines,
// held writes, line errors) and the reading and writing paths, where a fault shows precisely.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "platform/win32/com_device.h"
#include "win32/fake_comm_api.h"

namespace orva::win32 {
namespace {

// Checks the device from the outside: a test sets the fake driver's behaviour, starts the device,
// plays the far end through the fake, and compares what the device returns with what the driver
// was asked to do. The setup has to be done before the device takes ownership of the fake, and the
// reads, writes and waits come after start(). The fake's raw pointer is good only while the device
// lives. The record is shared, so what the destructor does can still be examined once the device
// is gone.
struct Rig {
    FakeCommApi* api = nullptr;
    std::shared_ptr<FakeCommApi::Record> record;
    std::unique_ptr<ComDevice> device;
    std::string error;

    // The pointer and the record are taken before the fake is moved into the device, since the
    // local owner is empty afterwards. The setup runs after the default rate is filled in, so a
    // test may replace 115200 with its own value.
    template <typename Setup>
    explicit Rig(Setup setup) {
        auto fake = std::make_unique<FakeCommApi>();
        fake->found.rate = 115200;
        setup(*fake);
        api = fake.get();
        record = fake->record;
        device = std::make_unique<ComDevice>(std::move(fake), "\\\\.\\COM1");
    }
    Rig() : Rig([](FakeCommApi&) {}) {}

    // A failed ASSERT returns from this helper alone, so the calling test carries on after it,
    // though it is marked as failed.
    void start() { ASSERT_TRUE(device->start(error)) << error; }
    // Shrinks the buffer to the count the device reports, so an empty vector means that no byte
    // was there. Pass last to see the line bits, modem change and closed flags of the same call.
    std::vector<uint8_t> read(size_t cap, LineInput* last = nullptr) {
        std::vector<uint8_t> got(cap);
        LineInput in = device->read(got.data(), cap);
        got.resize(in.bytes);
        if (last) *last = in;
        return got;
    }
};

TEST(ComDeviceStart, TakesTheLineRawKeepingItsFormatAndGivesTheFoundStateBack) {
    Rig rig([](FakeCommApi& api) {
        api.found.rate = 9600;
        api.found.byte_size = 7;
        api.found.parity = kParityEven;
        api.found.stop_bits = kStopTwo;
        api.found.xon_xoff_out = true;
        api.found.rts_control = 2;  // handshake, as some drivers leave it
    });
    rig.start();
    EXPECT_EQ(rig.device->line_params(), "9600E72");
    // Start sets the state once and the timeouts once. The second entry of each list, checked
    // below, can then only come from the destructor.
    ASSERT_EQ(rig.record->states_set.size(), 1u);
    const CommSettings raw = rig.record->states_set[0];
    EXPECT_EQ(raw.rate, 9600u);
    EXPECT_EQ(raw.byte_size, 7);
    EXPECT_EQ(raw.parity, kParityEven);
    // CTS flow control was off in the found state, as the restored state below shows, so starting
    // the device is what turns it on.
    EXPECT_TRUE(raw.cts_flow);
    EXPECT_TRUE(raw.parity_check);
    EXPECT_FALSE(raw.xon_xoff_out);
    EXPECT_EQ(raw.rts_control, kLineControlEnable);
    EXPECT_EQ(raw.dtr_control, kLineControlEnable);
    ASSERT_EQ(rig.record->timeouts_set.size(), 1u);
    EXPECT_EQ(rig.record->timeouts_set[0].read_interval, 0u);  // reads wait for their count

    auto record = rig.record;
    // Destroying the device is what gives the port back; there is no separate stop call.
    rig.device.reset();
    ASSERT_EQ(record->states_set.size(), 2u);
    EXPECT_TRUE(record->states_set[1].xon_xoff_out);
    EXPECT_EQ(record->states_set[1].rts_control, 2);
    EXPECT_FALSE(record->states_set[1].cts_flow);
    ASSERT_EQ(record->timeouts_set.size(), 2u);
    EXPECT_EQ(record->timeouts_set[1].read_interval, 50u);
}

// A found rate of 0 is replaced both in the state given to the driver and in the text, so the two
// agree.
TEST(ComDeviceStart, ALineWithoutARateRunsAt2400) {
    Rig rig([](FakeCommApi& api) { api.found.rate = 0; });
    rig.start();
    EXPECT_EQ(rig.record->states_set[0].rate, 2400u);
    EXPECT_EQ(rig.device->line_params(), "2400N81");
}

TEST(ComDeviceStart, FailuresNameThePortAndTheError) {
    Rig unreadable([](FakeCommApi& api) { api.get_state_works = false; });
    EXPECT_FALSE(unreadable.device->start(unreadable.error));
    EXPECT_EQ(unreadable.error, "cannot read the settings of \\\\.\\COM1 (error 31)");
    Rig unsettable([](FakeCommApi& api) { api.set_state_works = false; });
    EXPECT_FALSE(unsettable.device->start(unsettable.error));
    EXPECT_EQ(unsettable.error, "cannot set raw mode on \\\\.\\COM1 (error 87)");
    // Nothing was changed, so nothing is given back.
    auto record = unsettable.record;
    unsettable.device.reset();
    EXPECT_TRUE(record->states_set.empty());
}

// The text is rate, parity letter, data bits, stop bits, with nothing between them: 2400 with odd
// parity, 7 bits and one and a half stop bits gives "2400O71.5". Codes outside the known ones
// still give a text: parity 5 becomes "?" and stop size 9 becomes "1".
TEST(ComParamsText, EveryParityAndStopSize) {
    struct Case {
        uint32_t rate;
        uint8_t bits, parity, stop;
        const char* text;
    };
    const Case cases[] = {
        {115200, 8, kParityNone, kStopOne, "115200N81"},
        {2400, 7, kParityOdd, kStopOneAndHalf, "2400O71.5"},
        {300, 5, kParityMark, kStopTwo, "300M52"},
        {1200, 6, kParitySpace, kStopOne, "1200S61"},
        {19200, 8, kParityEven, kStopOne, "19200E81"},
        {9600, 8, kParityNone, kStopOneAndHalf, "9600N81.5"},
        {4800, 8, 5, kStopOne, "4800?81"},     // a parity code past the last
        {4800, 7, kParityEven, 9, "4800E71"},  // an unknown stop size reads as one
    };
    for (const Case& c : cases) {
        CommSettings s;
        s.rate = c.rate;
        s.byte_size = c.bits;
        s.parity = c.parity;
        s.stop_bits = c.stop;
        EXPECT_EQ(comm_params_text(s), c.text);
    }
}

TEST(ComDeviceRead, WaitsWithAOneByteReadThenTakesWhatIsQueuedInOrder) {
    Rig rig;
    rig.start();
    EXPECT_TRUE(rig.api->read_running());
    EXPECT_EQ(rig.api->read_wanted, 1u);
    // With nothing there the read returns empty at once instead of blocking, and the one-byte read
    // stays pending in the driver.
    EXPECT_TRUE(rig.read(64).empty());

    std::vector<uint8_t> all(256);
    // Values 0 to 255 make each byte different, so a lost, doubled or swapped byte at the seam
    // between the waiting read and the queue breaks the comparison.
    std::iota(all.begin(), all.end(), 0);
    rig.api->arrive(all);  // the waiting read takes byte 0, the queue holds the rest
    std::vector<uint8_t> got = rig.read(1024);
    EXPECT_EQ(got, all);
    // Waiting again for the next byte.
    EXPECT_TRUE(rig.api->read_running());
    EXPECT_EQ(rig.api->read_wanted, 1u);
}

// Under Wine the byte that the waiting read takes still counts as queued until we call again: a
// read sized by that count would then wait for one byte more than came, and the last bytes of a
// burst would stay in the driver until more arrived.
TEST(ComDeviceRead, EveryByteThatCameIsReadWhoeverServesTheWaitingRead) {
    for (bool served_when_polled : {false, true}) {
        SCOPED_TRACE(served_when_polled ? "served at our next call" : "served as bytes arrive");
        Rig rig([&](FakeCommApi& api) { api.reads_served_when_polled = served_when_polled; });
        rig.start();
        // A burst of 1 is used up by the waiting read and leaves the queue empty, 2 leaves one
        // byte queued, and 40 leaves 39. The fill starts at the burst's size, so 2 sends 2 and 3,
        // and 40 sends 40 to 79.
        for (size_t burst : {1u, 2u, 40u}) {
            std::vector<uint8_t> all(burst);
            std::iota(all.begin(), all.end(), static_cast<uint8_t>(burst));
            rig.api->arrive(all);
            EXPECT_EQ(rig.read(1024), all) << "a burst of " << burst;
            EXPECT_EQ(rig.api->queued(), 0u);
            EXPECT_EQ(rig.api->read_wanted, 1u) << "waiting for the next byte only";
        }
    }
}

TEST(ComDeviceRead, ASmallDestinationGetsTheRestOnLaterCalls) {
    Rig rig;
    rig.start();
    std::vector<uint8_t> all(100);
    std::iota(all.begin(), all.end(), 1);
    rig.api->arrive(all);
    std::vector<uint8_t> got;
    // Full reads would need 15 calls for 100 bytes, 14 of 7 and one of 2. The limit of 20 leaves
    // room for some short ones and still ends the loop if the device stops delivering.
    for (int i = 0; i < 20 && got.size() < all.size(); ++i) {
        std::vector<uint8_t> part = rig.read(7);
        EXPECT_LE(part.size(), 7u);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, all);
}

// Both overrun codes give the same bit, and codes that come together give their bits together.
TEST(ComDeviceRead, LineErrorsFromClearCommErrorBecomeLineBits) {
    struct Case {
        uint32_t errors;
        LineConditions bits;
    };
    const Case cases[] = {
        {kErrorOverrun, LineConditions::overrun},
        {kErrorRxOver, LineConditions::overrun},
        {kErrorParity, LineConditions::parity},
        {kErrorFrame, LineConditions::framing},
        {kErrorBreak, LineConditions::line_break},
        {kErrorBreak | kErrorFrame, LineConditions::line_break | LineConditions::framing},
        {0, LineConditions::none},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.start();
        rig.api->pending_errors = c.errors;
        LineInput in;
        rig.read(16, &in);
        EXPECT_EQ(in.line_bits, c.bits) << "errors " << c.errors;
        // The second read has no new error behind it, so bits kept from the first would show here.
        rig.read(16, &in);
        EXPECT_EQ(in.line_bits, LineConditions::none) << "reported once";
    }
}

TEST(ComDeviceRead, ADeviceThatGoesAwayReadsAsClosedButAPurgeDoesNot) {
    Rig rig;
    rig.start();
    // The abort is an error result of the waiting read too, so the device has to tell it from a
    // lost port and start a new wait.
    rig.device->flush_input();  // aborts the waiting read with ERROR_OPERATION_ABORTED
    LineInput in;
    rig.read(16, &in);
    EXPECT_FALSE(in.closed);
    EXPECT_TRUE(rig.api->read_running());

    rig.api->unplug(22);  // ERROR_BAD_COMMAND, as a removed USB adapter gives
    rig.read(16, &in);
    EXPECT_TRUE(in.closed);
    // The loss also counts as a modem change, which prompts a caller to ask for the status again
    // and find the carrier gone.
    EXPECT_TRUE(in.modem_changed);
    EXPECT_FALSE(has(rig.device->modem_status(), ModemLines::dcd))
        << "a line that is gone has no carrier";
    // A lost port gives -1, while a write that is merely still busy gives 0.
    EXPECT_EQ(rig.device->write(reinterpret_cast<const uint8_t*>("x"), 1), -1);
}

TEST(ComDeviceRead, FlushInputDropsHeldBytesAndWaitsAgain) {
    Rig rig;
    rig.start();
    rig.api->arrive({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(rig.read(2).size(), 2u);  // the rest is held by the device
    // Six of the eight bytes are still unread in the device, where a purge of the driver's queue
    // cannot reach them, so the flush has to drop them itself.
    rig.device->flush_input();
    EXPECT_EQ(rig.record->controls.back(),
              "PURGE " + std::to_string(kPurgeRxAbort | kPurgeRxClear));
    EXPECT_TRUE(rig.read(64).empty());
    EXPECT_TRUE(rig.api->read_running());
    rig.api->arrive({9});
    EXPECT_EQ(rig.read(64), std::vector<uint8_t>{9});
}

// Wine's PurgeComm leaves running operations running; the device must end them itself and
// never start a slot again while its operation runs (the old one would keep taking bytes).
TEST(ComDeviceFlush, RunningOperationsEndWhetherOrNotThePurgeAbortsThem) {
    for (bool purge_aborts : {true, false}) {
        SCOPED_TRACE(purge_aborts ? "purge aborts" : "purge only empties the queues");
        Rig rig([&](FakeCommApi& api) {
            api.purge_aborts = purge_aborts;
            // Held writes stay running until something ends them, so the flush meets a write that
            // is really in progress.
            api.hold_writes = true;
        });
        rig.start();
        const uint8_t data[] = {1, 2, 3};
        ASSERT_EQ(rig.device->write(data, 3), 3);
        rig.device->flush_output();
        EXPECT_FALSE(rig.device->output_pending());
        // Taking all 3 bytes shows that the slot is free again; with the first write still running
        // the answer would be 0.
        EXPECT_EQ(rig.device->write(data, 3), 3);

        rig.device->flush_input();  // while the waiting read runs
        EXPECT_TRUE(rig.api->read_running());
        EXPECT_EQ(rig.api->read_wanted, 1u);
        // The new waiting read takes the first of the 30 bytes and the other 29 are queued. An old
        // read left running would take one of them, and the result would come up short or out of
        // order.
        std::vector<uint8_t> header(30);
        std::iota(header.begin(), header.end(), 0);
        rig.api->arrive(header);
        EXPECT_EQ(rig.read(64), header) << "every byte after the flush, in order";
        EXPECT_EQ(rig.record->starts_while_running, 0);
    }
}

TEST(ComDeviceModem, StatusBitsAreMappedFromTheDriver) {
    struct Case {
        uint32_t driver;
        ModemLines status;
    };
    const Case cases[] = {
        {kMsCts | kMsDsr | kMsRlsd, ModemLines::cts | ModemLines::dsr | ModemLines::dcd},
        {kMsDsr, ModemLines::dsr},
        {kMsRlsd, ModemLines::dcd},
        {kMsRing | kMsCts, ModemLines::cts | ModemLines::ring},
        {0, ModemLines::none},
    };
    for (const Case& c : cases) {
        Rig rig([&](FakeCommApi& api) { api.modem_bits = c.driver; });
        rig.start();
        EXPECT_EQ(rig.device->modem_status(), c.status) << "driver bits " << c.driver;
        // Flow control follows from whether the status can be read, not from its bits: even with
        // no line raised, as in the last case, the answer is false.
        EXPECT_FALSE(rig.device->flow_controlled());
    }
}

TEST(ComDeviceModem, WithoutModemStatusTheLinesReadAsPresentAndTheFarEndWaits) {
    Rig rig([](FakeCommApi& api) { api.modem_works = false; });  // Wine's error 50
    rig.start();
    EXPECT_EQ(rig.device->modem_status(), ModemLines::cts | ModemLines::dsr | ModemLines::dcd);
    EXPECT_TRUE(rig.device->flow_controlled());
    EXPECT_EQ(rig.device->modem_poll_ms(), -1);
    // DTR and RTS cannot be set there either; asking does no harm.
    rig.device->set_dtr(true);
    rig.device->set_rts(false);
    EXPECT_EQ(rig.record->controls, (std::vector<std::string>{"DTR+", "RTS-"}));
}

TEST(ComDeviceModem, ChangesComeAsCommEventsAndByPolling) {
    Rig events;
    events.start();
    EXPECT_EQ(events.device->modem_poll_ms(), 100);
    LineInput in;
    events.read(8, &in);
    EXPECT_FALSE(in.modem_changed);
    // Completes the wait that start() left running. The next read reports the change once and
    // begins another wait.
    events.api->modem_event();
    events.read(8, &in);
    EXPECT_TRUE(in.modem_changed);
    events.read(8, &in);
    EXPECT_FALSE(in.modem_changed) << "the event is awaited anew";

    // Polling keeps the same 100 ms interval whether or not the driver offers events, so changes
    // are still found without them.
    Rig polled([](FakeCommApi& api) { api.events_work = false; });
    polled.start();
    EXPECT_EQ(polled.device->modem_poll_ms(), 100);
}

// Returns the list's size when the call is absent. A missing "MASK 0" or "CLOSE" therefore fails
// the checks in the close test instead of passing by chance.
size_t position(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
}

// The modem-event wait must be over before the handle closes, since the close waits for it.
// Wine's wait ends only when the mask is set again; some drivers may end it only on a cancel.
TEST(ComDeviceClose, TheModemEventWaitIsEndedBeforeTheHandleCloses) {
    struct Case {
        const char* what;
        bool ends_on_mask, ends_on_cancel;
    };
    const Case cases[] = {
        {"ended by the mask alone (Wine)", true, false},
        {"ended by either (Windows)", true, true},
        {"ended by a cancel alone", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig([&](FakeCommApi& api) {
            api.events_end_on_mask = c.ends_on_mask;
            api.events_end_on_cancel = c.ends_on_cancel;
            api.hold_writes = true;
        });
        rig.start();
        const uint8_t data[] = {1, 2, 3};
        // The write is held and never completed, so the destructor meets three running operations:
        // the read, the write and the event wait.
        ASSERT_EQ(rig.device->write(data, 3), 3);
        ASSERT_TRUE(rig.api->event_running());
        ASSERT_TRUE(rig.api->read_running());
        // Forgets what start() did, so the list holds only the calls made while the device is
        // destroyed.
        rig.record->ending.clear();
        size_t states = rig.record->states_set.size();
        rig.device.reset();
        const auto& calls = rig.record->ending;
        size_t mask = position(calls, "MASK 0"), close = position(calls, "CLOSE");
        EXPECT_LT(mask, close) << ::testing::PrintToString(calls);
        // The handle's close has to be the last call, because nothing may use the handle after it.
        EXPECT_EQ(close + 1, calls.size());
        EXPECT_EQ(rig.record->running_at_close, std::vector<std::string>{});
        EXPECT_EQ(rig.record->states_set.size(), states + 1) << "the found state given back";
    }
}

// A line without modem events has no wait to end, and its mask is left alone.
TEST(ComDeviceClose, WithoutModemEventsNothingIsLeftRunning) {
    for (bool modem_works : {true, false}) {
        SCOPED_TRACE(modem_works ? "modem lines, no events" : "no modem lines");
        Rig rig([&](FakeCommApi& api) {
            api.modem_works = modem_works;
            api.events_work = false;
        });
        rig.start();
        rig.record->ending.clear();
        rig.device.reset();
        const auto& calls = rig.record->ending;
        // Finding "MASK" at position 0 is a prefix test, so a mask call with any value counts.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& call) { return call.rfind("MASK", 0) == 0; }),
                  0);
        EXPECT_EQ(calls.back(), "CLOSE");
        EXPECT_EQ(rig.record->running_at_close, std::vector<std::string>{});
    }
}

TEST(ComDeviceControl, LinesAndBreakGoToTheDriverInOrder) {
    Rig rig;
    rig.start();
    rig.device->set_dtr(true);
    rig.device->set_rts(true);
    rig.device->set_break(true);
    rig.device->set_break(false);
    rig.device->set_rts(false);
    rig.device->set_dtr(false);
    EXPECT_EQ(rig.record->controls,
              (std::vector<std::string>{"DTR+", "RTS+", "BREAK+", "BREAK-", "RTS-", "DTR-"}));
    EXPECT_TRUE(rig.device->can_break());
}

TEST(ComDeviceWrite, PiecesAreAboutTwentyMillisecondsOfLineTime) {
    struct Case {
        uint32_t rate;
        size_t piece;
    };
    // At 10 bits a byte, 115200 bit/s is 11520 bytes a second, and 20 ms of that is 230.4, cut to
    // 230. 38400 gives 76.8, cut to 76. The ends are limited: 2400 would give 4 and is raised to
    // 16, 921600 would give 1843 and is lowered to 1024.
    const Case cases[] = {{115200, 230}, {38400, 76}, {2400, 16}, {921600, 1024}};
    for (const Case& c : cases) {
        Rig rig([&](FakeCommApi& api) { api.found.rate = c.rate; });
        rig.start();
        EXPECT_EQ(rig.device->write_piece(), c.piece) << c.rate;
        std::vector<uint8_t> data(5000, 0x55);
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t k = rig.device->write(data.data() + sent, data.size() - sent);
            // Writes are not held here, so 0 would mean a stuck slot, and the loop would never end
            // without this check.
            ASSERT_GT(k, 0);
            sent += static_cast<size_t>(k);
        }
        EXPECT_EQ(rig.record->written, data);
        // The 5000 bytes exceed every piece size, so the largest driver write shows that a call
        // was cut to the piece and that full pieces were used.
        EXPECT_EQ(rig.record->largest_write, c.piece);
    }
}

TEST(ComDeviceWrite, ARunningWriteTakesNothingMoreUntilItIsDone) {
    Rig rig([](FakeCommApi& api) { api.hold_writes = true; });
    rig.start();
    const uint8_t first[] = {'a', 'b', 'c'};
    const uint8_t second[] = {'d'};
    EXPECT_EQ(rig.device->write(first, 3), 3);
    EXPECT_TRUE(rig.device->output_pending());
    // A result of 0 means try again later: the byte was not taken and the caller must offer it
    // again, as happens after the first write completes.
    EXPECT_EQ(rig.device->write(second, 1), 0);
    rig.api->complete_write();
    EXPECT_EQ(rig.device->write(second, 1), 1);
    EXPECT_EQ(rig.record->written, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
}

TEST(ComDeviceWrite, FlushOutputAbortsTheRunningWrite) {
    Rig rig([](FakeCommApi& api) { api.hold_writes = true; });
    rig.start();
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(rig.device->write(data, 3), 3);
    rig.device->flush_output();
    // Both flags are needed: the abort ends the running write, the clear empties what the driver
    // still has queued.
    EXPECT_EQ(rig.record->controls.back(),
              "PURGE " + std::to_string(kPurgeTxAbort | kPurgeTxClear));
    EXPECT_FALSE(rig.device->output_pending());
    EXPECT_EQ(rig.device->write(data, 3), 3) << "an aborted write is not a lost device";
}

TEST(ComDeviceWait, ObjectsFollowWhatIsRunning) {
    Rig rig([](FakeCommApi& api) { api.hold_writes = true; });
    rig.start();
    std::vector<void*> objects;
    rig.device->wait_objects(true, objects);
    EXPECT_EQ(objects.size(), 2u);  // the waiting read and the modem event
    // The list is emptied before each further call, so a count covers that call alone.
    objects.clear();
    rig.device->wait_objects(false, objects);
    // Without interest in input the waiting read is left out, though it still runs, and only the
    // modem event remains. A caller that has paused reading is then not woken by bytes it will not
    // take.
    EXPECT_EQ(objects.size(), 1u);
    const uint8_t data[] = {1};
    rig.device->write(data, 1);
    objects.clear();
    rig.device->wait_objects(false, objects);
    // The held write adds its object beside the modem event, so the wait also ends when the write
    // is done.
    EXPECT_EQ(objects.size(), 2u);
    EXPECT_NE(rig.device->read_fd(), rig.device->write_fd());
    EXPECT_GE(rig.device->read_fd(), 0) << "never -1, which would mean a device serviced inline";
}

}  // namespace
}  // namespace orva::win32
