/*
 * Pins down how parse_text sorts one text message into a variant alternative, and how captured
 * tmux output becomes a history payload plus the escapes that place the cursor. In the cases here,
 * text starting with resize: or flow: keeps its control meaning even when the rest is malformed,
 * while near misses of a command stay Typed. The cursor tests build on the payload rule that
 * trailing blank lines are dropped.
 */
#include "terminals/terminal_message.hpp"

#include <gtest/gtest.h>

namespace msg = terminal_message;

TEST(TerminalMessage, ResizeGivesColumnsThenRows)
{
    struct Row {
        char const* text;
        int columns;
        int rows;
    };
    // Spaces around either number are accepted. With 1001,40 and 80,501 rejected in the next test,
    // the last two rows fix the inclusive limits at 1000 columns and 500 rows.
    for (auto row : {Row{"resize:120,40", 120, 40}, Row{"resize: 80 , 24 ", 80, 24}, Row{"resize:1,1", 1, 1},
                     Row{"resize:1000,500", 1000, 500}}) {
        auto message = msg::parse_text(row.text);
        auto* resize = std::get_if<msg::Resize>(&message);
        ASSERT_NE(resize, nullptr) << "input: " << row.text;
        EXPECT_EQ(resize->columns, row.columns) << "input: " << row.text;
        EXPECT_EQ(resize->rows, row.rows) << "input: " << row.text;
    }
}

TEST(TerminalMessage, MalformedResizeIsNeverTyped)
{
    // 99999999999 does not fit a 32-bit int, so it must be refused and not wrap into a plausible
    // size.
    for (char const* text :
         {"resize:120", "resize:a,b", "resize:12,3,4", "resize:-5,10", "resize:0,10", "resize:99999999999,2",
          "resize:20000,20", "resize:10000,10000", "resize:1001,40", "resize:80,501", "resize:", "resize:1.5,2"}) {
        auto message = msg::parse_text(text);
        EXPECT_TRUE(std::holds_alternative<msg::MalformedResize>(message)) << "input: " << text;
    }
}

TEST(TerminalMessage, CloseOnlyWhenExact)
{
    EXPECT_TRUE(std::holds_alternative<msg::CloseTerminal>(msg::parse_text("close_terminal")));
    auto typed = msg::parse_text("close_terminal ");
    ASSERT_TRUE(std::holds_alternative<msg::Typed>(typed));
    EXPECT_EQ(std::get<msg::Typed>(typed).text, "close_terminal ");
}

TEST(TerminalMessage, FlowControlIsReservedAndNeverTyped)
{
    auto pause = msg::parse_text("flow:pause");
    auto resume = msg::parse_text("flow:resume");
    ASSERT_TRUE(std::holds_alternative<msg::HoldOutput>(pause));
    ASSERT_TRUE(std::holds_alternative<msg::HoldOutput>(resume));
    EXPECT_TRUE(std::get<msg::HoldOutput>(pause).hold);
    EXPECT_FALSE(std::get<msg::HoldOutput>(resume).hold);
    auto ack = msg::parse_text("flow:ack:1048576");
    ASSERT_TRUE(std::holds_alternative<msg::AcknowledgeOutput>(ack));
    EXPECT_EQ(std::get<msg::AcknowledgeOutput>(ack).bytes, 1048576u);
    // Unlike resize, an acknowledgement allows no space before its number, and a count too large
    // for 64 bits is refused.
    for (auto text : {"flow:", "flow:PAUSE", "flow:pause ", "flow:stop", "flow:ack:", "flow:ack:-1", "flow:ack:12x",
                      "flow:ack: 12", "flow:ack:99999999999999999999999"})
        EXPECT_TRUE(std::holds_alternative<msg::UnknownFlow>(msg::parse_text(text))) << text;
    EXPECT_TRUE(std::holds_alternative<msg::Typed>(msg::parse_text("flo")));
    EXPECT_TRUE(std::holds_alternative<msg::Typed>(msg::parse_text(" flow:pause")));
}

TEST(TerminalMessage, HistoryPayloadUsesCrLfBetweenLinesAndNoFinalLineEnd)
{
    EXPECT_EQ(msg::history_payload("a\nb\n\n\n"), "a\r\nb");
    EXPECT_EQ(msg::history_payload("\n\n"), "");
    EXPECT_EQ(msg::history_payload("one"), "one");
    EXPECT_EQ(msg::restore_history(msg::history_payload("x\ny\n")), "restore_history:x\r\ny");
}

// The capture ends with the screen's rows, so the cursor's line is counted from the end;
// the escapes move from where the payload leaves the cursor to where tmux has it.
TEST(TerminalMessage, CursorPlacementMovesFromThePayloadsEndToTmuxsCursor)
{
    struct Case {
        char const* what;
        char const* captured;
        msg::Cursor cursor;
        char const* escapes;
    };
    Case const cases[] = {
        {"prompt on the last printed line", "out\n$\n\n\n", {2, 1, 4}, "\x1b[3G"},
        {"cursor on a blank line below", "out\n\n\n", {0, 1, 3}, "\r\n\x1b[1G"},
        {"full-screen program, cursor above its last line", "h1\nh2\ntop\nmid\nbottom\n", {4, 0, 3}, "\x1b[2A\x1b[5G"},
        {"blank screen", "\n\n\n", {0, 0, 3}, "\x1b[1G"},
        {"screen taller than the capture", "$\n", {1, 0, 5}, "\x1b[2G"},
    };
    for (auto const& c : cases) EXPECT_EQ(msg::cursor_placement(c.captured, c.cursor), c.escapes) << c.what;
}

TEST(TerminalMessage, InterruptsAreTheSignalKeysAnywhereInTheText)
{
    for (auto text : {"\x03", "abc\x1c", "\x1a", "ls\r\x03"}) EXPECT_TRUE(msg::interrupts_output(text)) << text;
    // Ctrl-D (\x04) means end of input and raises no signal, so it does not count.
    for (auto text : {"c", "\x04", "\x1b[A", ""}) EXPECT_FALSE(msg::interrupts_output(text)) << text;
}
