"""Bootstrap records and configure functions: with recording stand-ins for the
collaborators, with the real loggers, and as a whole service start-up."""

import asyncio
import collections
import dataclasses
import inspect
import json
import logging
import os
import pathlib
import re
import subprocess
import sys
import types

import pytest

from vesprand_python_configuration import bootkit, cachelink, scribeset, toolchest
from vesprand_python_configuration.__main__ import mask_url
from vesprand_python_configuration.bootkit import (
    DBConfig,
    GoogleChatConfig,
    KafkaConfig,
    LoggerConfig,
    RedisConfig,
)


class Lines:
    """A logger recording (level, message); each method takes one message."""

    def __init__(self):
        self.lines = []
        for level in ("info", "warning", "error"):
            setattr(self, level, lambda msg, level=level: self.lines.append((level, msg)))


LOG, MESSENGER, CLIENT = Lines(), object(), object()


@pytest.fixture
def calls(monkeypatch):
    """Replaces the module's collaborators; the list of calls they got."""
    made = []
    LOG.lines.clear()

    def recorder(name, result):
        return lambda *a, **k: made.append((name, a, k)) or result

    monkeypatch.setattr(bootkit, "setup_logger", recorder("setup_logger", LOG))
    monkeypatch.setattr(bootkit, "setup_google_chat_messenger", recorder("chat", MESSENGER))
    monkeypatch.setattr(bootkit, "RedisClientFactory", types.SimpleNamespace())
    bootkit.RedisClientFactory.create = recorder("create", CLIENT)
    return made


def drive(result):
    """The value of a coroutine, which must finish without suspending."""
    if not hasattr(result, "__await__"):
        return result
    with pytest.raises(StopIteration) as stop:
        result.send(None)
    return stop.value.value


def test_module_names_in_import_order():
    assert [n for n in vars(bootkit) if not n.startswith("__")] == [
        "sys", "dataclass", "Any", "Dict", "Optional", "List", "setup_logger",
        "RedisClientFactory", "setup_google_chat_messenger", "LoggerConfig", "GoogleChatConfig",
        "KafkaConfig", "DBConfig", "RedisConfig", "configure_logger", "configure_google_chat",
        "configure_clickhouse", "configuration_kafka", "configure_db_auth", "configure_redis",
    ]  # fmt: skip
    assert (bootkit.sys, bootkit.dataclass) == (sys, dataclasses.dataclass)
    assert bootkit.setup_logger is scribeset.setup_logger
    assert bootkit.RedisClientFactory is cachelink.RedisClientFactory
    assert bootkit.setup_google_chat_messenger is toolchest.setup_google_chat_messenger


# ---------------------------------------------------------------- records


@pytest.mark.parametrize(
    "cls, fields",
    [
        (LoggerConfig, {"logger": "Any", "log_enabled": "List[str]"}),
        (GoogleChatConfig, {"g_chat": "Any"}),
        (KafkaConfig, {"broker": "Any", "read_topic": "Any", "push_topic": "Optional[Any]",
                       "consumer_group_id": "Optional[Any]"}),
        (DBConfig, {"host": "str", "port": "int", "username": "str", "password": "str",
                    "database": "str"}),
        (RedisConfig, {"redis_obj": "Any"}),
    ],  # fmt: skip
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_record(cls, fields):
    assert dataclasses.is_dataclass(cls) and cls.__bases__ == (object,)
    assert cls.__annotations__ == fields and cls.__match_args__ == tuple(fields)
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == list(fields.items())
    assert (cls.__module__, cls.__qualname__) == ("vesprand_python_configuration.bootkit", cls.__name__)
    values = [[n] for n in fields]  # distinct objects, so that identity shows
    record = cls(*values)
    assert repr(record) == f"{cls.__name__}(" + ", ".join(f"{n}=[{n!r}]" for n in fields) + ")"
    assert record == cls(**dict(zip(fields, values))) and record != tuple(values)
    with pytest.raises(TypeError):
        hash(record)
    if cls is DBConfig:
        with pytest.raises(TypeError):
            iter(record)
        return
    first, second = iter(record), iter(record)
    assert first is not second and first.__qualname__ == f"{cls.__name__}.__iter__"
    assert all(a is b for a, b in zip(first, values, strict=True))


def test_iteration_reads_each_field_when_reached():
    record = LoggerConfig(logger="log", log_enabled=["prod"])
    steps = iter(record)
    assert next(steps) == "log"
    record.log_enabled = ["new"]
    assert next(steps) == ["new"]
    del record.log_enabled
    steps = iter(record)
    assert next(steps) == "log"
    with pytest.raises(AttributeError):
        next(steps)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        _, _ = RedisConfig(None)


# ------------------------------------------------------- the configure functions

C = "configuration: 'Dict[str, Any]'"


@pytest.mark.parametrize(
    "name, signature",
    [
        ("configure_logger", f"(service_name: 'str', {C}) -> 'LoggerConfig'"),
        ("configure_google_chat", f"(service_name: 'str', {C}, environ: 'Any', "
         "log_enabled: 'List[str]', logger: 'Any') -> 'GoogleChatConfig'"),
        ("configure_clickhouse", f"({C}, environ: 'str', logger) -> 'Dict[str, Any]'"),
        ("configuration_kafka", f"({C}) -> 'KafkaConfig'"),
        ("configure_db_auth", f"({C}, database_name: 'str') -> 'DBConfig'"),
        ("configure_redis", f"({C}, environ: 'Any', logger: 'Any', client_type: 'int' = 1, "
         "decode_responses: 'bool' = False) -> 'RedisConfig'"),
    ],  # fmt: skip
    ids=lambda v: v if v.startswith("conf") else "",
)
def test_signature(name, signature):
    function = getattr(bootkit, name)
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "vesprand_python_configuration.bootkit"
    is_coroutine = name != "configure_redis"
    assert inspect.iscoroutinefunction(function) is asyncio.iscoroutinefunction(function) is is_coroutine
    assert function.__defaults__ == (None if is_coroutine else (1, False))


def wrong(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("configure_logger", ("s", collections.OrderedDict()), {},
         wrong("configuration", "dict", "collections.OrderedDict")),
        ("configure_google_chat", ("s", {}, "dev", None, LOG), {},
         wrong("log_enabled", "list", "NoneType")),
        ("configure_clickhouse", ({}, None, LOG), {}, wrong("environ", "str", "NoneType")),
        ("configure_redis", ({}, "dev", LOG, True), {}, wrong("client_type", "int", "bool")),
        ("configure_logger", ("s",), {},
         "configure_logger() takes exactly 2 positional arguments (1 given)"),
        ("configure_db_auth", ({}, "db"), {"schema": "x"},
         "configure_db_auth() got an unexpected keyword argument 'schema'"),
    ],  # fmt: skip
)
def test_arguments_are_checked_when_called(name, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(bootkit, name)(*args, **kwargs)  # so no coroutine comes into being
    assert str(raised.value) == message


def info(*messages):
    return [("info", m) for m in messages]


def ch_lines(environ, error=None):
    first = info(f"Configuring ClickHouse for {environ} environment.")
    if error:
        return first + [("error", error)]
    return first + info(f"ClickHouse connection configured successfully for {environ}.")


def ch_arguments(secure, credentials):
    arguments = {"host": "ch", "port": "9", "secure": secure, "verify": secure,
                 "max_query_size": 20000000}  # fmt: skip
    return arguments | ({"username": "u", "password": "p"} if credentials else {})


CH = {"_clickhouse_host": "ch", "_clickhouse_port": "9"}
CREDENTIALS = CH | {"_clickhouse_username": "u", "_clickhouse_password": "p"}
HOOKS = {"is_async_gchat": 1, "g_chat_webhook": "http://h/a", "error_g_chat_webhook": "http://h/e",
         "g_chat_hook": "not read"}  # fmt: skip
MISSING = "Missing ClickHouse host or port in configuration."
INVALID = ValueError("Invalid ClickHouse username or password in production.")
NOT_IN_PRODUCTION = ch_lines("PRODUCTION", "Invalid ClickHouse credentials in production.")


@pytest.mark.parametrize(
    "name, args, result, lines, made",
    [
        ("configure_logger", ("svc", {"_log_level": "INFO"}), LoggerConfig(LOG, ["PRODUCTION"]),
         info("Logger configured", "Log enabled for environment: ['PRODUCTION']"),
         [("setup_logger", ("svc",), {"async_mode": False, "log_level_str": "INFO"})]),
        ("configure_logger", ("svc", {"_log_level": "x", "_is_async_logger": 1,
          "_log_enabled": "dev, prod"}), LoggerConfig(LOG, ["dev", " prod"]),
         info("Logger configured in async mode", "Log enabled for environment: ['dev', ' prod']"),
         [("setup_logger", ("svc",), {"async_mode": 1, "log_level_str": "x"})]),
        ("configure_logger", ("svc", {}), KeyError("_log_level"), [], []),
        ("configure_logger", ("svc", {"_log_level": "x", "_log_enabled": None}), AttributeError,
         info("Logger configured"), [("setup_logger", ("svc",), {"async_mode": False,
                                                                  "log_level_str": "x"})]),
        ("configure_google_chat", ("svc", {}, 42, ["dev"], LOG), GoogleChatConfig(MESSENGER),
         info("Google Chat async mode: False", "Google Chat webhook: None",
              "Error Google Chat webhook: None"),
         [("chat", ("svc", None, None, 42, False, ["dev"], LOG), {})]),
        ("configure_google_chat", ("svc", {"_extra_properties": types.MappingProxyType(HOOKS)},
          "dev", [], LOG), GoogleChatConfig(MESSENGER),
         info("Google Chat async mode: 1", "Google Chat webhook: http://h/a",
              "Error Google Chat webhook: http://h/e"),
         [("chat", ("svc", "http://h/a", "http://h/e", "dev", 1, [], LOG), {})]),
        ("configure_google_chat", ("svc", {"_extra_properties": None}, "dev", [], LOG),
         AttributeError, [], []),
        ("configure_clickhouse", (CH, "StaGing", LOG), ch_arguments(False, False),
         ch_lines("STAGING"), []),
        ("configure_clickhouse", (CREDENTIALS, "PRODUCTION", LOG), ch_arguments(True, True),
         ch_lines("PRODUCTION"), []),
        ("configure_clickhouse", (CREDENTIALS, "dev", LOG), ch_arguments(False, True),
         ch_lines("DEV"), []),
        ("configure_clickhouse", (CH, "Production", LOG), INVALID, NOT_IN_PRODUCTION, []),
        ("configure_clickhouse", (CREDENTIALS | {"_clickhouse_password":
          "CLICKHOUSE_WRITE_PASS_WORD"}, "production", LOG), INVALID, NOT_IN_PRODUCTION, []),
        ("configure_clickhouse", (CREDENTIALS | {"_clickhouse_username":
          "CLICKHOUSE_WRITE_USERNAME"}, "production", LOG), INVALID, NOT_IN_PRODUCTION, []),
        ("configure_clickhouse", (CH | {"_clickhouse_port": 0}, "production", LOG),
         ValueError(MISSING), ch_lines("PRODUCTION", MISSING), []),
        ("configure_clickhouse", (CREDENTIALS | {"_clickhouse_host": ""}, "dev", LOG),
         ValueError(MISSING), ch_lines("DEV", MISSING), []),
        ("configuration_kafka", ({"_broker": "b", "_read_topic": "r"},),
         KafkaConfig("b", "r", None, None), [], []),
        ("configuration_kafka", ({"_broker": "b", "_read_topic": "r", "_push_topic": "p",
          "_extra_properties": {"consumer_group_id": "g"}},), KafkaConfig("b", "r", "p", "g"),
         [], []),
        ("configuration_kafka", ({"_broker": "b"},), KeyError("_read_topic"), [], []),
        ("configure_db_auth", ({"_sql_server_ip": "db,1500", "_sql_user_name": "u",
          "_sql_pass_word": "p"}, "r"), DBConfig("db", 1500, "u", "p", "r"), [], []),
        ("configure_db_auth", ({"_sql_server_ip": " db , 1500 "}, "r"),
         DBConfig(" db ", 1500, None, None, "r"), [], []),
        ("configure_db_auth", ({"_sql_server_ip": "db"}, "r"), DBConfig("db", 1433, None, None, "r"),
         [], []),
        ("configure_db_auth", ({"_sql_server_ip": None}, "r"), TypeError, [], []),
        ("configure_db_auth", ({"_sql_server_ip": "db,1,2"}, "r"),
         ValueError("too many values to unpack (expected 2)"), [], []),
        *[("configure_redis", (host, "dev", LOG), RedisConfig(None), [], [])
          for host in ({}, {"_redis_host": None}, {"_redis_host": ""}, {"_redis_host": " "},
                       {"_redis_host": "REDIS_SERVER"})],
        ("configure_redis", ({"_redis_host": "h:1"}, 42, LOG), RedisConfig(CLIENT), [],
         [("create", ("h:1", 42, 1, LOG, False), {})]),
        ("configure_redis", ({"_redis_host": "h"}, "dev", LOG, 2, "yes"), RedisConfig(CLIENT), [],
         [("create", ("h", "dev", 2, LOG, "yes"), {})]),
    ],  # fmt: skip
)
def test_outcomes_and_failures(calls, name, args, result, lines, made):
    outcome = getattr(bootkit, name)(*args)
    if isinstance(result, (type, Exception)):
        with pytest.raises(result if isinstance(result, type) else type(result)) as raised:
            drive(outcome)
        assert isinstance(result, type) or raised.value.args == result.args
    else:
        got = drive(outcome)
        assert got == result and repr(got) == repr(result)  # the repr shows the order
    assert (LOG.lines, calls) == (lines, made)


@pytest.mark.parametrize(
    "address, logged",
    [
        ("https://chat.example/v1/spaces/A/messages?key=K1&token=T1#f",
         "https://chat.example/v1/spaces/A/messages?key=***&token=***#f"),
        ("https://bot:S3cret@chat.example/hook", "https://bot:***@chat.example/hook"),
        ("https://S3cret@chat.example/hook?flag&key=", "https://***@chat.example/hook?***&key=***"),
        ("redis://u:pa/ss?w#rd@h:1/0", "redis://u:***@h:1/0"),  # the user part runs to the last @
        ("https://[::1/hook?key=K", "https://***"),  # urlsplit refuses it
        ("https://chat.example/hook", "https://chat.example/hook"),
        ("chat.example/hook?key=K", "chat.example/hook?key=K"),  # not an address
        (["https://h?key=K"], "['https://h?key=K']"),  # not a string: as it is
    ],
)  # fmt: skip
def test_webhook_lines_hide_credentials(calls, address, logged):
    """The two webhook lines hide what lets anyone post to the room, as the
    settings checker shows a webhook; the messenger gets the real address."""
    hooks = {"g_chat_webhook": address, "error_g_chat_webhook": address}
    drive(bootkit.configure_google_chat("svc", {"_extra_properties": hooks}, "e", [], LOG))
    assert LOG.lines[1:] == info(f"Google Chat webhook: {logged}", f"Error Google Chat webhook: {logged}")  # fmt: skip
    assert calls[0][1][1:3] == (address, address)
    if isinstance(address, str):
        assert mask_url(address) == logged


@pytest.mark.parametrize("falsy", [None, 0, ""])
def test_falsy_client_ends_the_process(calls, monkeypatch, falsy):
    bootkit.RedisClientFactory.create = lambda *args: falsy
    with pytest.raises(SystemExit) as stop:
        bootkit.configure_redis({"_redis_host": "h"}, "dev", LOG)
    assert stop.value.code == 0
    assert LOG.lines == [("warning", "Exception while initializing the redis")]
    exits = []
    monkeypatch.setattr(bootkit, "sys", types.SimpleNamespace(exit=exits.append))
    assert bootkit.configure_redis({"_redis_host": "h"}, "dev", LOG).redis_obj is falsy
    assert exits == [0]


@pytest.mark.parametrize("queued", [False, True], ids=["CustomLogger", "AsyncLogger"])
def test_log_lines_of_the_real_loggers(capfd, request, queued):
    name = f"bootkit-{request.node.name}"

    async def start():
        settings = {"_log_level": "INFO", "_is_async_logger": queued, "_log_enabled": "staging"}
        logger, _ = await bootkit.configure_logger(name, settings)
        with pytest.raises(TypeError):  # refused by setup_logger before anything is logged
            await bootkit.configure_logger(name, {"_log_level": None})
        await bootkit.configure_clickhouse(CH, "staging", logger)
        with pytest.raises(ValueError):
            await bootkit.configure_clickhouse({}, "dev", logger)
        for _ in range(10 * queued):
            await asyncio.sleep(0)
        await getattr(logger, "log_queue", asyncio.Queue()).join()
        return logger

    logger_class = logging.getLoggerClass()
    try:
        logger = asyncio.run(start())
        assert type(logger) is (scribeset.AsyncLogger if queued else scribeset.CustomLogger)
        err = capfd.readouterr().err
        assert re.findall(r"^([A-Z]+) - \d\d/\d\d/\d{4} \d\d:\d\d:\d\d - (.*)$", err, re.M) == [
            ("INFO", "Logger configured" + " in async mode" * queued),
            ("INFO", "Log enabled for environment: ['staging']"),
            *[(level.upper(), text) for level, text in ch_lines("STAGING") + ch_lines("DEV", MISSING)],
        ]
    finally:
        logging.setLoggerClass(logger_class)
        for handler in list(logging.getLogger(name).handlers):
            logging.getLogger(name).removeHandler(handler)


def test_no_leak(calls, assert_no_leak):
    def op():
        calls.clear()
        LOG.lines.clear()
        list(drive(bootkit.configure_logger("svc", {"_log_level": "INFO", "_log_enabled": "a,b"})))
        list(drive(bootkit.configure_google_chat("svc", {"_extra_properties": HOOKS}, 1, [], LOG)))
        drive(bootkit.configure_clickhouse(CREDENTIALS, "production", LOG))
        list(drive(bootkit.configuration_kafka({"_broker": "b", "_read_topic": "r"})))
        drive(bootkit.configure_db_auth({"_sql_server_ip": "db,1"}, "r"))
        list(bootkit.configure_redis({"_redis_host": "h"}, "dev", LOG))
        for failing in (
            lambda: drive(bootkit.configure_clickhouse(CH, "production", LOG)),
            lambda: drive(bootkit.configure_db_auth({"_sql_server_ip": "a,b,c"}, "db")),
            lambda: drive(bootkit.configuration_kafka({})),
            lambda: bootkit.configure_logger("svc", None),
        ):
            with pytest.raises((ValueError, KeyError, TypeError)):
                failing()

    assert_no_leak(op)


# ------------------------------------------------------------ the whole start-up

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize(
    "settings, queued, status, out, err",
    [
        ("settings.json", False, 0,
         ["logger: CustomLogger, logging enabled for ['staging', 'production']",
          "chat: GoogleChatSyncMessenger -> POST /hooks/alerts: "
          "<font color='#008000'>example-service started in staging</font>"],
         ["INFO - ", "example-service is ready"]),
        ("settings.json", True, 0,
         ["logger: AsyncLogger, logging enabled for ['staging', 'production']",
          "chat: GoogleChatAsyncMessenger -> POST /hooks/alerts: "
          "<font color='#008000'>example-service started in staging</font>",
          "redis: DevelopmentRedisClient; 'example-service:greeting' on the server: "
          "'hello from example-service'",
          "redis: category counts of 'startup-check' on the server: {'7': '2', '8': '1', '9': '1'}",
          "clickhouse: {'host': 'clickhouse.internal', 'port': '9000', 'secure': False, "
          "'verify': False, 'max_query_size': 20000000, 'username': 'reports', 'password': '***'}",
          "sql server: DBConfig(host='10.20.0.15', port=14330, username='svc_reports', "
          "password='***', database='reports')",
          "kafka: KafkaConfig(broker='kafka-1.internal:9092', read_topic='mentions.raw', "
          "push_topic='mentions.tagged', consumer_group_id='reports-tagger')"],
         ["Logger configured in async mode", "example-service is ready"]),
        ("settings-production.json", False, 1, [],
         ["ERROR - ", "Invalid ClickHouse credentials in production.",
          "start-up failed at configure_clickhouse: ValueError: "
          "Invalid ClickHouse username or password in production.\n"]),
    ],  # fmt: skip
)
def test_whole_start_up(tmp_path, settings, queued, status, out, err):
    data = json.loads((EXAMPLES / settings).read_text())
    path = tmp_path / "settings.json"
    path.write_text(json.dumps(data | {"is_async_logger": queued, "is_async_gchat": queued}))
    result = subprocess.run(
        [sys.executable, "-P", str(EXAMPLES / "service.py"), str(path)], capture_output=True,
        text=True, timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )  # fmt: skip
    assert result.returncode == status, result.stderr
    assert [line for line in out if line not in result.stdout] == []
    assert [text for text in err if text not in result.stderr] == []
    pid = int(re.search(r"^redis-server: \S+ \(pid (\d+)\)$", result.stdout, re.M).group(1))
    with pytest.raises(ProcessLookupError):  # stopped, also after a failed step
        os.kill(pid, 0)
