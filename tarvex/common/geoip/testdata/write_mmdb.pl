# Writes a tiny GeoIP database for tests: 203.0.113.0/24 is "de", 2001:db8::/32 is "fr".
# Usage: perl write_mmdb.pl OUTPUT DATABASE_TYPE
use strict;
use MaxMind::DB::Writer::Tree;
my ($out, $type) = @ARGV;
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, root_data_type => 'utf8_string', database_type => $type,
  languages => ['de', 'fr'], description => { en => 'test' },
  map_key_type_callback => sub { 'utf8_string' }, remove_reserved_networks => 0);
$tree->insert_network('203.0.113.0/24', 'de');
$tree->insert_network('2001:db8::/32', 'fr');
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh;
