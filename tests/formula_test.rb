# The Homebrew formula's test steps, run against a build of the tool here:
# what they expect is what the tool does. A Formula with the part of
# Homebrew's language the formula uses; its test block runs in a temporary
# folder, with bin the folder that holds the tool.
#   ruby formula_test.rb FORMULA BIN_DIR
require "open3"
require "pathname"
require "tmpdir"

class Formula
  class << self
    attr_reader :test_block, :fields

    def method_missing(name, *values)
      (@fields ||= {})[name] = values
    end

    def respond_to_missing?(*)
      true
    end

    def test(&block)
      @test_block = block
    end
  end

  attr_reader :testpath, :bin

  def initialize(testpath, bin)
    @testpath = testpath
    @bin = bin
  end

  def shell_output(command, status = 0)
    output, result = Open3.capture2(command)
    raise "#{command}: status #{result.exitstatus}, not #{status}" unless result.exitstatus == status

    output
  end

  def assert_equal(expected, actual)
    raise "expected #{expected.inspect}, got #{actual.inspect}" unless expected == actual
  end

  def assert_match(pattern, text)
    raise "#{pattern.inspect} not in #{text.inspect}" unless text.match?(pattern)
  end
end

formula, bin = ARGV
bin = File.expand_path(bin)
load formula
tiltmend = Object.const_get(:Tiltmend)
%i[desc homepage url sha256 license depends_on].each do |field|
  raise "the formula has no #{field}" unless tiltmend.fields.key?(field)
end
raise "the formula has no install" unless tiltmend.method_defined?(:install)
Dir.mktmpdir do |dir|
  Dir.chdir(dir) { tiltmend.new(Pathname(dir), Pathname(bin)).instance_eval(&tiltmend.test_block) }
end
puts "the formula's test passed"
