# Homebrew formula, built from the release's source tarball (tools/package
# source makes it). At a release, url names where the tarball is published
# and sha256 is its SHA256SUMS line.
class Tiltmend < Formula
  desc "Repair the page orientation recorded in DjVu files, in place"
  homepage "https://tiltmend.example.org/"
  url "https://tiltmend.example.org/releases/tiltmend-1.3.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "ISC"

  depends_on "cmake" => :build

  def install
    system "cmake", "-S", ".", "-B", "build", "-DBUILD_TESTING=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    # One page whose flags byte, the file's last, is 0.
    page = ["41542654464f524d00000016444a5655494e464f0000000a006400641800" \
            "2c011600"].pack("H*")
    (testpath/"page.djvu").binwrite(page)
    assert_equal "correcting orientation\n", shell_output("#{bin}/tiltmend page.djvu")
    assert_equal 1, (testpath/"page.djvu").binread.getbyte(33)
    assert_equal page.bytesize, (testpath/"page.djvu").size
    # A second run finds nothing to repair and says nothing.
    assert_equal "", shell_output("#{bin}/tiltmend page.djvu")
    # Without a file: the usage text and status 10.
    assert_match "Usage: tiltmend djvufile", shell_output("#{bin}/tiltmend 2>&1", 10)
  end
end
