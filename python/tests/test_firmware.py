"""Firmware: checking files, a small download, and the ones that must not install."""

import pytest

import deze
from conftest import make_firmware


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "fw.bin"
    path.write_bytes(make_firmware(3))
    return path


@pytest.mark.parametrize("name, content, reason", [
    ("missing.bin", None, "cannot read"),
    ("header.bin", b"VIZUZX" + make_firmware(2)[6:], "VIZUZU"),
    ("zero.bin", make_firmware(2)[:8] + b"\x00\x00" + make_firmware(2)[10:], "page count"),
    ("huge.bin", make_firmware(2)[:8] + b"\x00\xc1" + make_firmware(2)[10:], "page count"),
    ("short.bin", make_firmware(3)[:2500], "shorter"),
], ids=lambda v: v if isinstance(v, str) and v.endswith(".bin") else "")
def test_refused_files_raise_firmware_file_error(tmp_path, name, content, reason):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(deze.FirmwareFileError) as e:
        deze.check_firmware(path)
    assert e.value.path == str(path)
    assert reason.lower() in str(e.value).lower()


def test_check_firmware_counts_pages(image):
    assert deze.check_firmware(image) == 3
    assert deze.check_firmware(str(image)) == 3


def test_flash_sends_every_page_then_installs(start_sim, image):
    sim = start_sim(expect_fw=image)
    seen = []
    with deze.Unit(sim.com) as unit:
        assert unit.flash(image, on_progress=seen.append) == 3
    assert [(p.done, p.total, p.percent) for p in seen] == [(1, 3, 33), (2, 3, 66), (3, 3, 100)]
    assert sim.requests() == ["LSOF", "DLFW", "DLFW", "DLFW", "INFW"]


def test_a_refused_file_sends_nothing(unit, sim, tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"not firmware" * 200)
    with pytest.raises(deze.FirmwareFileError):
        unit.flash(bad)
    assert sim.requests() == []


def test_pages_the_unit_keeps_refusing_end_the_download_without_install(unit, sim, image):
    sim.fault("status:DLFW:3:always")
    with pytest.raises(deze.UnitStatusError, match="download ended without install") as e:
        unit.flash(image, retries=1)
    assert e.value.status == 3
    assert "INFW" not in sim.requests()
    assert sim.requests().count("DLFW") >= 2  # sent again once before giving up


def test_an_exception_from_the_progress_callback_stops_before_install(unit, sim, image):
    def fail(progress):
        raise RuntimeError(f"stop at {progress.done}")

    with pytest.raises(RuntimeError, match="stop at 1"):
        unit.flash(image, on_progress=fail)
    assert "INFW" not in sim.requests()
    assert unit.wavelength() == 1310.0  # the port stays open


def test_closing_the_unit_during_a_download_ends_it_without_install(unit, sim, image):
    def close_after_the_first_page(progress):
        if progress.done == 1:
            unit.close()

    with pytest.raises(deze.LinkError) as e:
        unit.flash(image, on_progress=close_after_the_first_page)
    assert e.value.reason == "closed"
    assert "INFW" not in sim.requests()


def test_negative_retries_are_a_value_error(unit, image):
    with pytest.raises(ValueError):
        unit.flash(image, retries=-1)
