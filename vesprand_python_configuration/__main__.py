"""The settings checker, for deploy pipelines and people:

    python3 -m vesprand_python_configuration check SETTINGS.json [--require sql,redis,...] [--json]

validates a settings file exactly as a service's ``ConfigurationBuilder.load_from_file``
would, with every component builder registered; then runs the start-up checks of the
required components that need no server (the bootstrap's ClickHouse, SQL Server and Kafka
settings); and prints the assembled record with its secrets masked. Exit status: 0 when the
settings are valid, 1 when they are rejected (the message says why), 2 when the command
cannot check them (unknown component, unreadable file, a file that is not JSON).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import re
import sys
from typing import Any, Dict, List, NoReturn, Optional

from vesprand_python_configuration import bootkit
from vesprand_python_configuration.cachesmith import RedisConfigurationBuilder
from vesprand_python_configuration.cloudsmith import AWSConfigurationBuilder
from vesprand_python_configuration.olapsmith import ClickHouseConfigurationBuilder
from vesprand_python_configuration.relsmith import SQLConfigurationBuilder
from vesprand_python_configuration.searchsmith import ElasticSearchConfigurationBuilder
from vesprand_python_configuration.settingsmith import (
    ConfigurationBuilder,
    InvalidConfigurationError,
    properties,
)
from vesprand_python_configuration.streamsmith import KafkaConfigurationBuilder

PROGRAM = "python3 -m vesprand_python_configuration"
MASK = "***"

# A setting whose name holds one of these words is a secret: its value is masked.
SECRET_NAME = re.compile(r"pass|secret|key|token|connection_string|hook|credential", re.I)
# The password of a URL ("scheme://user:password@host"), whatever the setting's name.
URL_PASSWORD = re.compile(r"(?P<head>\b[A-Za-z][A-Za-z0-9+.-]*://[^:/@\s]*):[^@/\s]+@")


class CheckError(Exception):
    """The settings could not be checked (status 2)."""


def mask(name: str, value: Any) -> Any:
    """The value as it may be shown: a secret's value hidden (an absent or empty one is
    shown, so that it can be told apart), URL passwords hidden, containers walked."""
    if isinstance(value, dict):
        return {key: mask(str(key), item) for key, item in value.items()}
    if isinstance(value, list):
        return [mask(name, item) for item in value]
    if SECRET_NAME.search(name) and value not in (None, ""):
        return MASK
    if isinstance(value, str):
        return URL_PASSWORD.sub(rf"\g<head>:{MASK}@", value)
    return value


def parse_components(text: Optional[str]) -> List[str]:
    names = [name.strip() for name in (text or "").split(",") if name.strip()]
    unknown = [name for name in names if name not in properties]
    if unknown:
        raise CheckError(
            f"unknown component {', '.join(map(repr, unknown))} "
            f"(known: {', '.join(properties)})"
        )
    return names


def read_settings(path: str) -> Any:
    """The parsed settings file, read as the loader reads it; a file that cannot be read
    or is not JSON is a CheckError."""
    try:
        with open(path, "r") as file:
            return json.load(file)
    except FileNotFoundError:
        raise CheckError(f"{path}: no such file") from None
    except json.JSONDecodeError as error:
        raise CheckError(f"{path}: not a JSON file ({error})") from None
    except (OSError, ValueError) as error:
        raise CheckError(f"{path}: cannot be read ({error})") from None


def load(path: str, required: List[str]) -> Dict[str, Any]:
    """Loads the settings as a service does, every component builder registered; returns
    the record's attributes."""
    builder = ConfigurationBuilder()
    record = builder.get_configuration()
    builder.set_sql_builder(SQLConfigurationBuilder(record))
    builder.set_clickhouse_builder(ClickHouseConfigurationBuilder(record))
    builder.set_aws_builder(AWSConfigurationBuilder(record))
    builder.set_elastic_builder(ElasticSearchConfigurationBuilder(record))
    builder.set_kafka_builder(KafkaConfigurationBuilder(record))
    builder.set_redis_builder(RedisConfigurationBuilder(record))
    builder.load_from_file(path, required)
    return dict(builder.get_configuration().__dict__)


class Quiet:
    """The logger the bootstrap steps get here: what they report as an error they also
    raise, and the exception's text is what is shown."""

    def _drop(self, msg: str, *args: Any, **kwargs: Any) -> None:
        pass

    info = warning = error = debug = _drop


def startup_checks(record: Dict[str, Any], required: List[str]) -> None:
    """The bootstrap steps of the required components that check their settings without
    reaching a server; their failures (ValueError and the like) reach the caller."""
    logger = Quiet()
    if "clickhouse" in required:
        asyncio.run(bootkit.configure_clickhouse(record, record["_environ"], logger))
    if "sql" in required and record.get("_sql_server_ip") is not None:  # not a connection string
        asyncio.run(bootkit.configure_db_auth(record, "check"))
    if "kafka" in required:
        asyncio.run(bootkit.configuration_kafka(record))


def show(record: Dict[str, Any]) -> str:
    lines = []
    for name, value in record.items():
        if isinstance(value, dict) and value:
            lines.append(f"{name}:")
            lines.extend(f"    {key} = {item!r}" for key, item in value.items())
        else:
            lines.append(f"{name} = {value!r}")
    return "\n".join(lines)


def check(path: str, components: Optional[str], as_json: bool) -> int:
    required = parse_components(components)
    settings = read_settings(path)
    if not isinstance(settings, dict):
        print(f"{path}: the settings must be a JSON object, not {type(settings).__name__}",
              file=sys.stderr)  # fmt: skip
        return 1
    try:
        record = load(path, required)
        startup_checks(record, required)
    except (InvalidConfigurationError, ValueError, KeyError) as error:
        print(f"{path}: {error}", file=sys.stderr)
        return 1
    record = mask("", record)
    if as_json:
        print(json.dumps(record, indent=2, default=repr))
    else:
        print(f"{path}: valid (required: {', '.join(required) or 'none'})")
        print(show(record))
    return 0


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def main(argv: Optional[List[str]] = None) -> int:
    parser = Parser(prog=PROGRAM, description="Tools for the settings of a service.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    checker = commands.add_parser(
        "check",
        help="validate a settings file as the service's loader would",
        description="Validates SETTINGS as ConfigurationBuilder.load_from_file does, every "
        "component builder registered, runs the start-up checks of the required components "
        "that need no server, and prints the assembled record with secrets masked. "
        "Exit status: 0 valid, 1 rejected, 2 not checked.",
    )
    checker.add_argument("settings", metavar="SETTINGS.json")
    checker.add_argument(
        "--require",
        metavar="COMPONENTS",
        help=f"comma-separated components the service requires ({', '.join(properties)})",
    )
    checker.add_argument("--json", action="store_true", help="print the record as JSON")
    args = parser.parse_args(argv)
    try:
        return check(args.settings, args.require, args.json)
    except CheckError as error:
        print(f"{PROGRAM} check: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
