#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "qltBase/config/CompChannelSettings.h"
#include "qltBase/config/MemoryByteStream.h"

TEST(CompChannelSettings, Defaults) {
  const CCompChannelSettings c;
  EXPECT_EQ(c.m_sourceChannels, (std::array<int32_t, 4>{-1, -1, -1, -1}));
  EXPECT_EQ(c.m_params, (std::array<double, 5>{100.0, 0, 0, 0, 0}));
  EXPECT_EQ(c.m_function, 0);
  EXPECT_EQ(c.m_units, "A");
  EXPECT_EQ(c.m_name, "Raw");
  EXPECT_TRUE(c.m_markText.empty());
}

TEST(CompChannelSettings, ReadsDefinitionsOfASection) {
  MemoryByteStream stream(
      "FUNCTION:3:1: Mean: mV\n"
      "RAW_DATA_CH:0:2:-1:5\n"
      "PARAMETERS:1.5:2:3:4:5e1\n"
      "EXTRA_PARAM: 1.5 :abc:2e3\n"
      "MARK_STRING:a:b:c\n"
      "END_COMP_CHANNEL_SETTING\n"
      "FUNCTION:4:0:Rate:bpm\n"
      "END_COMP_CHANNEL_SETTING\n"
      "MARK_STRING:FUNCTION\n"
      "COMP_CH_SETTINGS_END\n");
  CCompChannelSettings c;
  ASSERT_TRUE(c.ReadCompChannelSettings(stream));
  EXPECT_EQ(c.m_function, 3);
  EXPECT_EQ(c.m_subFunction, 1);
  EXPECT_EQ(c.m_name, "Mean");
  EXPECT_EQ(c.m_units, "mV");
  EXPECT_EQ(c.m_sourceChannels, (std::array<int32_t, 4>{0, 2, -1, 5}));
  EXPECT_EQ(c.m_params, (std::array<double, 5>{1.5, 2, 3, 4, 50}));
  EXPECT_EQ(c.m_extraParams, (std::vector<double>{1.5, 2000.0}));
  EXPECT_EQ(c.m_markText, "a:b:c");  // everything after the first colon

  // The record is not reset: the next definition keeps the sources and parameters.
  ASSERT_TRUE(c.ReadCompChannelSettings(stream));
  EXPECT_EQ(c.m_function, 4);
  EXPECT_EQ(c.m_name, "Rate");
  EXPECT_EQ(c.m_sourceChannels, (std::array<int32_t, 4>{0, 2, -1, 5}));
  EXPECT_EQ(c.m_params[0], 1.5);
  EXPECT_TRUE(c.m_extraParams.empty());
  EXPECT_TRUE(c.m_markText.empty());

  // A mark text holding "FUNCTION" is a FUNCTION line, as that key is tried first.
  EXPECT_FALSE(c.ReadCompChannelSettings(stream));
  EXPECT_EQ(c.m_function, 0);
  EXPECT_EQ(c.m_name, "");
  EXPECT_TRUE(c.m_markText.empty());
}

TEST(CompChannelSettings, MarkWithoutColonAndStreamEnd) {
  MemoryByteStream stream("MARK_STRING");
  CCompChannelSettings c;
  EXPECT_TRUE(c.ReadCompChannelSettings(stream));  // the end of the stream ends the definition
  EXPECT_EQ(c.m_markText, "MARK_STRING");
}
