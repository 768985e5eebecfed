"""The settings checker: python3 -m vesprand_python_configuration check ..."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from vesprand_python_configuration.__main__ import main, mask
from vesprand_python_configuration.settingsmith import (
    ConfigurationBuilder,
    InvalidConfigurationError,
)

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "settings.json"
SETTINGS = json.loads(EXAMPLE.read_text())
SECRETS = ["change-me", "example-secret", "AKIAEXAMPLE", "hooks/alerts", "hooks/errors"]


def write(tmp_path, content):
    path = tmp_path / "settings.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    return str(path)


def run(capsys, *argv):
    status = main(["check", *argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "require, as_json",
    [(None, False), ("sql,clickhouse,aws,elastic,kafka,redis", False), (" redis, ,kafka ", True)],
)
def test_valid_settings_print_the_masked_record(capsys, require, as_json):
    options = (["--require", require] if require else []) + (["--json"] if as_json else [])
    status, out, err = run(capsys, str(EXAMPLE), *options)
    assert (status, err) == (0, "")
    for secret in SECRETS:
        assert secret not in out
    if as_json:
        record = json.loads(out)
        assert record["_sql_pass_word"] == record["_aws_secret_key"] == "***"
        assert record["_connection_string"] == ""  # empty: shown, not masked
        assert record["_redis_host"] == SETTINGS["redis_host"]
        assert "redis_host" not in record["_extra_properties"]  # a required component's key
        assert record["_extra_properties"]["batch_size"] == 500
    else:
        assert f"_environ = {SETTINGS['environ']!r}" in out
        assert "_sql_pass_word = '***'" in out


def without(key):
    return {k: v for k, v in SETTINGS.items() if k != key}


@pytest.mark.parametrize(
    "settings, require",
    [
        (without("log_level"), "redis"),
        ({**SETTINGS, "log_enabled": True}, None),
        (without("redis_host"), "sql,redis"),
        ({**SETTINGS, "connection_string": "", "sql_pass_word": ""}, "sql"),
        (without("push_topic"), "kafka"),
    ],
)
def test_rejected_settings_give_the_loaders_message(capsys, tmp_path, settings, require):
    path = write(tmp_path, settings)
    required = require.split(",") if require else []
    with pytest.raises(InvalidConfigurationError) as expected:
        ConfigurationBuilder().load_from_file(path, required)
    status, out, err = run(capsys, path, *(["--require", require] if require else []))
    assert (status, out) == (1, "")
    assert err == f"{path}: {expected.value}\n"


PRODUCTION = {**without("clickhouse_password"), "environ": "production"}


@pytest.mark.parametrize(
    "settings, require, status, says",
    [
        (PRODUCTION, "clickhouse", 1, "Invalid ClickHouse username or password in production."),
        (PRODUCTION, "redis", 0, ""),  # ClickHouse not used: not checked
        ({**SETTINGS, "sql_server_ip": "db,1433,x"}, "sql", 1, "too many values to unpack"),
        ({**SETTINGS, "sql_server_ip": "", "connection_string": "Server=db"}, "sql", 0, ""),
    ],
)
def test_startup_checks_of_required_components(capsys, tmp_path, settings, require, status, says):
    code, _, err = run(capsys, write(tmp_path, settings), "--require", require)
    assert code == status and says in err


@pytest.mark.parametrize(
    "content, argv, says",
    [
        (None, ["missing.json"], "no such file"),
        ('{"environ": "production",', [], "not a JSON file"),
        ("environ = production\n", [], "not a JSON file"),
        (b"\xff\xfe{}", [], "cannot be read"),
        (SETTINGS, ["--require", "sql,mongo"], "unknown component 'mongo'"),
    ],
)
def test_unusable_input_is_one_line_and_status_2(capsys, tmp_path, content, argv, says):
    if content is not None:
        argv = [write(tmp_path, content), *argv]
    status, out, err = run(capsys, *argv)
    assert (status, out) == (2, "")
    assert says in err and err.count("\n") == 1


@pytest.mark.parametrize(
    "name, value, shown",
    [
        ("_sql_pass_word", "pw", "***"),
        ("g_chat_webhook", "https://chat/hook?key=k", "***"),
        ("_clickhouse_password", "", ""),
        ("_redis_host", "redis://admin:s3cret@cache:6379/0", "redis://admin:***@cache:6379/0"),
        ("_extra_properties", {"api_token": "t", "n": 1}, {"api_token": "***", "n": 1}),
        ("secret_keys", ["a", "b"], ["***", "***"]),
    ],
)
def test_mask(name, value, shown):
    assert mask(name, value) == shown


def test_module_entry_point():
    result = subprocess.run(
        [sys.executable, "-P", "-m", "vesprand_python_configuration", "check", "missing.json"],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
