#pragma once

#include <string>

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StandinCoreLibrary.h"

// A fresh data folder and a set-up full stand-in core for each test; the engine, the daemon and every
// injected fault are cleared afterwards, since the loaded core lives for the whole test process.
class StandinCoreFixture : public ::testing::Test {
public:
    static StandinCoreLibrary& variant(const std::string& path);

    static nlohmann::json inbounds(const std::string& listen = "127.0.0.1", const nlohmann::json& accounts = nullptr);
    static nlohmann::json globalRouting();
    static nlohmann::json vmessOutbound(const std::string& host, int port);
    static std::string document(const nlohmann::json& inbounds, const nlohmann::json& routing);

protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the engine with the document and answers the ports of its two inbounds.
    void startEngine(const std::string& document);
    nlohmann::json perTag(int coredPort) const;

    StandinCoreLibrary* m_core = nullptr;
    QTemporaryDir m_dir;
    int m_socksPort = -1;
    int m_httpPort = -1;
};
